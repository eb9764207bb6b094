# Where an install under PREFIX puts the udev rules (RULES_DIR relative to
# the prefix, or absolute), and what the man pages say when udev does not
# read that folder. The pages of the build tree are made for the configured
# prefix (man_page.cmake); install makes them again for its own prefix, which
# may differ (the Debian package installs under /usr whatever the build was
# configured with; install_man_page.cmake).

# The words the .h2m files carry until a prefix is known.
set(KEZ_MAN_UDEV_RULES "KEZ-UDEV-RULES-PATH")
set(KEZ_MAN_UDEV_RULES_NOTE "KEZ-UDEV-RULES-NOTE")

# kez_man_udev_rules(TEXT PREFIX RULES_DIR OUT): TEXT with the rules' path and
# the note (or nothing) for PREFIX in place of those words.
function(kez_man_udev_rules text prefix rules_dir out)
  if(IS_ABSOLUTE "${rules_dir}")
    set(rules "${rules_dir}/70-kez-iaptool.rules")
  else()
    set(rules "${prefix}/${rules_dir}/70-kez-iaptool.rules")
  endif()
  cmake_path(NORMAL_PATH rules)
  get_filename_component(rules_folder "${rules}" DIRECTORY)
  # The folders udev reads its rules from (udev(7)).
  set(udev_reads /etc/udev/rules.d /run/udev/rules.d /usr/local/lib/udev/rules.d
      /usr/lib/udev/rules.d /lib/udev/rules.d)
  list(FIND udev_reads "${rules_folder}" read)
  if(read GREATER -1)
    set(note "")
  else()
    set(note "udev does not read this folder: copy the file to\n.IR /etc/udev/rules.d ,\nor install with\n.BR \"\\-DKEZ_UDEV_RULES_DIR=/etc/udev/rules.d\" .\n")
  endif()
  string(REPLACE "${KEZ_MAN_UDEV_RULES}" "${rules}" text "${text}")
  string(REPLACE "${KEZ_MAN_UDEV_RULES_NOTE}\n" "${note}" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
