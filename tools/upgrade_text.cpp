/*
 * Builds every sentence from a run's rows and outcomes, with Say choosing the language and filling
 * {1}, {2} and so on. Explain is the shared core: FailureLine and Summary both put its words after
 * a target's name, and it translates command names through CommandWords. Summary works from the
 * finished RunSummary in a fixed order: one line per target, recovery sentences, what the devices
 * hold, warnings, progress, then the next step or the all-clear. Live stands apart, with fixed
 * English words and StepName instead of StepWords. No text is kept between calls, so each result
 * depends on the arguments, the language and, for one failure, the environment.
 */
#include "upgrade_text.h"

#include <cstring>
#include <utility>
#include <vector>

#include "cli_words.h"
#include "exit_codes.h"
#include "reasons.h"
#include "text_safety.h"
#include "tool_environment.h"

namespace kez::cli::upgrade_text {

namespace {

// The match is exact, case included, on the English name. A command without a row comes back
// unchanged, so it still appears in the sentence, untranslated.
std::string CommandWords(const std::string& command) {
  // Built once, on the first call. The rows hold both languages and Say picks one at each call, so
  // the table does not fix the language.
  static const std::pair<const char*, Words> kCommands[] = {
      {"identification", {"identification", "识别"}},
      {"device information", {"device information", "设备信息"}},
      {"USB descriptor", {"USB descriptor", "USB描述符"}},
      {"identifiers", {"identifiers", "VID/PID"}},
      {"erase", {"erase", "擦除"}},
      {"program", {"program", "编程"}},
      {"verify", {"verify", "校验"}},
      {"end", {"end", "结束"}},
  };
  for (const auto& [name, words] : kCommands) {
    if (command == name) return Say(words);
  }
  return command;
}

// The separator goes in front of each name once there is text, so two names give "keyboard A,
// dongle", one name stands alone and an empty list gives "".
std::string JoinNames(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : Say({", ", "、"})) + name;
  return text;
}

// One sentence on what each device holds after a run that failed.
std::string FirmwareSentence(const std::vector<std::string>& fresh,
                             const std::vector<std::string>& unchanged,
                             const std::vector<std::string>& incomplete,
                             const std::vector<std::string>& unknown) {
  std::string list;
  // Empty groups are skipped before the separator is added, so it only stands between groups that
  // are shown. With keyboard A new and keyboard B incomplete the list reads "new on keyboard A;
  // incomplete on keyboard B".
  const auto add = [&list](const std::vector<std::string>& names, const Words& words) {
    if (names.empty()) return;
    if (!list.empty()) list += Say({"; ", "；"});
    list += Say(words, {JoinNames(names)});
  };
  add(fresh, {"new on {1}", "{1}为新固件"});
  add(unchanged, {"as before on {1}", "{1}保持原固件"});
  add(incomplete, {"incomplete on {1}", "{1}固件不完整"});
  add(unknown, {"unknown on {1}", "{1}固件状态未知"});
  return Say({"Firmware now: {1}.", "当前固件：{1}。"}, {list});
}

// Whether `words` hold `word` whole (not inside a longer word).
bool SaysWord(const std::string& words, const std::string& word) {
  // Only ASCII letters and digits count as part of a word. The bytes of a Chinese character do
  // not, so a word that touches Chinese text still counts as whole.
  const auto letter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // A hit inside a longer word does not end the search; it goes on one character after that hit's
  // start. Looking for "in use" in "in useful, in use", the hit at 0 is followed by "f" and passed
  // over, and the one at 11 ends the text and counts.
  for (std::size_t at = words.find(word); at != std::string::npos; at = words.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if ((at == 0 || !letter(words[at - 1])) && (end == words.size() || !letter(words[end])))
      return true;
  }
  return false;
}

// What one target holds after an interrupted run, for the next step.
std::string Holds(const SummaryEntry& e) {
  const TargetRow& row = *e.row;
  // The entry's firmware word is asked before the row's own change, so a target marked unknown is
  // told as unknown even when its row reads Untouched.
  if (std::strcmp(e.firmware, "unknown") == 0) {
    return Say({"what {1} holds is unknown", "{1}的固件状态未知"}, {row.name});
  }
  if (std::strcmp(e.firmware, "new") == 0) {
    return Say({"{1} holds the new firmware", "{1}为新固件"}, {row.name});
  }
  if (row.outcome.change == DeviceChange::Erased) {
    return Say({"{1} was left erased", "{1}已被擦除，没有固件"}, {row.name});
  }
  if (row.outcome.change == DeviceChange::PartlyWritten) {
    return Say({"{1} was left half written", "{1}只写入了一部分"}, {row.name});
  }
  if (row.outcome.change == DeviceChange::Untouched) {
    return Say({"{1} holds its old firmware, untouched", "{1}保持原固件，未改动"}, {row.name});
  }
  // For any other change the old firmware is named without the claim that the device was
  // untouched.
  return Say({"{1} holds its old firmware", "{1}保持原固件"}, {row.name});
}

// After an interrupt: what each target holds and the command that finishes
// the job ("" when every target holds the new firmware already).
std::string NextStep(const RunSummary& summary, const SummaryStyle& style) {
  std::string holds;
  bool unfinished = false;
  // Ends as the last entry, in the summary's order, that was at least started; it stays null when
  // none was.
  const TargetRow* lastAttempted = nullptr;
  for (const SummaryEntry& e : summary.entries) {
    // Anything but "new" counts as unfinished, "unknown" included, so a target in doubt also leads
    // to a command to run.
    unfinished |= std::strcmp(e.firmware, "new") != 0;
    if (e.row->status != TargetStatus::NotAttempted) lastAttempted = e.row;
    holds += (holds.empty() ? "" : Say({"; ", "；"})) + Holds(e);
  }
  if (!unfinished) return "";
  // The target left without firmware is where the device is; else the
  // device was where the last target found it.
  const TargetRow* at = !summary.incomplete.empty() ? summary.incomplete.front() : lastAttempted;
  // With no incomplete target and none attempted there is no row to take a port from, so the
  // caller's recovery command is used as it is.
  const std::string command =
      at != nullptr ? RecoveryCommand(style.recovery, style.portChosen, *at) : style.recovery;
  return Say({"Next step: {1}. Run {2} to finish the upgrade.",
              "下一步：{1}。运行 {2} 即可完成升级。"},
             {holds, command}) +
         "\n";
}

}  // namespace

std::string StepWords(UpgradeStep step) {
  switch (step) {
    case UpgradeStep::Loading: return Say({"loading", "加载"});
    case UpgradeStep::Searching: return Say({"searching", "查找设备"});
    case UpgradeStep::Identifying: return Say({"identifying", "识别设备"});
    case UpgradeStep::Configuring: return Say({"configuring", "配置"});
    case UpgradeStep::Erasing: return Say({"erasing", "擦除"});
    case UpgradeStep::Writing: return Say({"writing", "写入"});
    case UpgradeStep::Verifying: return Say({"verifying", "校验"});
    case UpgradeStep::Finishing: return Say({"finishing", "结束"});
  }
  // The switch has no default: a step without a case of its own lands here and is shown by its
  // plain StepName.
  return StepName(step);
}

std::string Explain(const TargetOutcome& o) {
  switch (o.failure) {
    // Summary relies on this empty text to leave out the colon after "failed while ...".
    case FailureKind::None: return "";
    case FailureKind::NoDevice:
      return Say({"no device of the package is plugged in", "未找到该固件包对应的设备"});
    case FailureKind::NotAnswering:
      return Say({"the device is plugged in but did not answer the {1} request",
                  "设备已连接，但没有回应{1}请求"},
                 {CommandWords(o.command)});
    case FailureKind::InUse:
      // The process is named only when its number is known; 0 means there is none to tell, as in
      // IapApi's default.
      if (o.holderPid > 0) {
        return Say({"in use by another program (process {1})", "设备正被其他程序占用（进程 {1}）"},
                   {std::to_string(o.holderPid)});
      }
      return Say({"in use by another program", "设备正被其他程序占用"});
    case FailureKind::NoPermission:
      return Say({"the device is plugged in but this user may not open it",
                  "设备已连接，但当前用户无权打开它"});
    case FailureKind::NoBus:
      // The value comes from the environment, so it goes through PrintableText before it joins the
      // line. An unset variable is shown as empty.
      return Say(
          {"IAP_VHID_DIR names no usable directory: {1}", "IAP_VHID_DIR 不是可用的目录：{1}"},
          {PrintableText(EnvironmentValue("IAP_VHID_DIR").value_or(""))});
    case FailureKind::InputRefused:
      // The specific input reason is preferred; the general message fills in when that is empty.
      return Say(
          {"the image was refused, nothing was sent: {1}", "固件被拒绝，未发送任何数据：{1}"},
          {PrintableText(o.inputReason.empty() ? o.message : o.inputReason)});
    case FailureKind::DeviceRefused:
      // While identifying, a refusal means that something replied but did not match the package,
      // so this case must come before the wording that names a refused command.
      if (o.step == UpgradeStep::Identifying) {
        return Say({"the device answered, but not as a device of this package",
                    "设备有回应，但不是该固件包对应的设备"});
      }
      return Say({"the device refused the {1} command", "设备拒绝了{1}命令"},
                 {CommandWords(o.command)});
    case FailureKind::TransferTimedOut:
      return Say({"the device did not answer the {1} command in time", "设备未及时回应{1}命令"},
                 {CommandWords(o.command)});
    case FailureKind::DeviceGone:
      return Say({"the device went away during the {1} command", "设备在执行{1}命令时断开了"},
                 {CommandWords(o.command)});
    case FailureKind::Interrupted: return Say({"interrupted", "已中断"});
    case FailureKind::TooManyFiles:
      return Say(
          {"the device is plugged in but could not be opened: too many open files (raise "
           "the limit, e.g. with ulimit -n)",
           "设备已连接，但无法打开：打开的文件过多（请提高上限，例如用 ulimit -n）"});
    case FailureKind::OtherProgram:
      return Say({"during the {1} command a reply to another question came: another program "
                  "is talking to the device",
                  "执行{1}命令时收到了对其他请求的回复：另有程序正在与设备通信"},
                 {CommandWords(o.command)});
  }
  return "";
}

// The first row whose word matches exactly gives the sentence; an unlisted word still gets a
// general one.
std::string ReasonSentence(const std::string& reasonWord) {
  for (const ReasonWord& r : kReasonWords) {
    if (reasonWord == r.word) return r.meaning;
  }
  return "the upgrade failed";
}

LiveLine Live(const UpgradeRunState& state, const TargetRow& row, bool plainDue) {
  std::string what;
  switch (row.status) {
    case TargetStatus::Upgraded: what = "done"; break;
    case TargetStatus::Failed: what = std::string("failed while ") + StepName(row.step); break;
    default:
      // The bar and its percent are the target's: the step has no count of
      // its own on the line.
      what = std::string(StepName(row.step)) + "\xE2\x80\xA6";  // an ellipsis: the step runs
  }
  // The bar line takes the padded label. The plain text stays empty unless plainDue is set.
  LiveLine line{state.PaddedLabel(row), row.overall, what, {}};
  if (plainDue) {
    // The plain word is shorter than the one on the bar: a failure is just "failed", without its
    // step. An upgraded row labelled "keyboard A" at 100 gives "keyboard A: 100 % (done)".
    const char* word = row.status == TargetStatus::Upgraded ? "done"
                       : row.status == TargetStatus::Failed ? "failed"
                                                            : StepName(row.step);
    line.plain = state.Label(row) + ": " + std::to_string(row.overall) + " % (" + word + ")";
  }
  return line;
}

std::string FailureLine(const TargetRow& row) {
  return Say({"{1}: {2}", "{1}：{2}"}, {row.name, Explain(row.outcome)}) + "\n";
}

// The closing sequence resets all text attributes, not only the colour, so an outer style would
// not carry on after the wrapped text.
std::string Green(const std::string& text) { return "\x1b[32m" + text + "\x1b[0m"; }
std::string Red(const std::string& text) { return "\x1b[31m" + text + "\x1b[0m"; }

std::string Summary(const RunSummary& summary, const SummaryStyle& style) {
  // The command is worked out per row, because it can depend on the target and on whether a port
  // was chosen.
  const auto recovery = [&style](const TargetRow& row) {
    return RecoveryCommand(style.recovery, style.portChosen, row);
  };
  const auto green = [&style](const std::string& t) { return style.colour ? Green(t) : t; };
  const auto red = [&style](const std::string& t) { return style.colour ? Red(t) : t; };
  std::string out;
  // A run that attempted nothing has nothing to sum up: its error said it.
  if (summary.attempted) {
    out += Say({"Summary:", "总结："}) + "\n";
    for (const SummaryEntry& e : summary.entries) {
      const TargetRow& row = *e.row;
      std::string line = std::string("  ") + row.name + ": ";
      switch (row.status) {
        // Green is only for a confirmed upgrade; an unconfirmed one stays uncoloured even with
        // colour on.
        case TargetStatus::Upgraded:
          // Verified when it ended, but a later frame of this run may have
          // reached it through the selection another program changed.
          line += e.unconfirmed
                      ? Say({"written and verified, but not confirmed: another program changed "
                             "the device's target afterwards",
                             "已写入并校验，但无法确认：之后另有程序改变了设备的目标"})
                      : green(Say({"upgraded", "已升级"}));
          break;
        // A row still marked Running when the summary is made was cut short, so it is told as
        // failed at the step it had reached.
        case TargetStatus::Running:
        case TargetStatus::Failed: {
          std::string failed = Say({"failed while {1}", "在{1}时失败"}, {StepWords(row.step)});
          // An interrupted write reads "failed while writing: interrupted" in English, with no
          // "(interrupted)" after it. In Chinese the sentence does not contain the English reason
          // word, so the word is added in parentheses.
          const std::string why = Explain(row.outcome);
          if (!why.empty()) failed += ": " + why;
          // The reason word in parentheses only where the words before do
          // not say it already ("interrupted", "in use by another program").
          if (!row.reason.empty() && !SaysWord(why, row.reason)) failed += " (" + row.reason + ")";
          line += red(failed);
          break;
        }
        case TargetStatus::NotAttempted: line += Say({"not attempted", "未尝试"}); break;
      }
      out += line + "\n";
    }
  }
  for (const TargetRow* row : summary.incomplete) {
    // The English sentence is what scripts look for: keep its wording.
    if (row->outcome.failure == FailureKind::DeviceGone) {
      // A device that went away is handled first, since the other two sentences ask the reader not
      // to unplug it.
      out += Say({"{1} was left without complete firmware: plug it back in and run {2}, and "
                  "it will be recovered.",
                  "{1}的固件不完整：请重新插入设备并运行 {2}，即可恢复。"},
                 {row->name, recovery(*row)}) +
             "\n";
    } else if (style.portChosen || recovery(*row) != "kez-iaptool upgrade") {
      // A plain upgrade would flash the embedded firmware, or refuse to
      // choose among the devices: name the command that restores this one.
      out += Say({"{1} was left without complete firmware: run {2} again now, without "
                  "unplugging it, and it will be recovered.",
                  "{1}的固件不完整：请不要拔出设备，立即重新运行 {2} 即可恢复。"},
                 {row->name, recovery(*row)}) +
             "\n";
    } else {
      // Reached only when no port was chosen and the command is exactly "kez-iaptool upgrade". The
      // English text leaves {2} out; the Chinese one shows it.
      out += Say({"{1} was left without complete firmware: run the upgrade again without "
                  "unplugging it, and it will be recovered.",
                  "{1}的固件不完整：请不要拔出设备，重新运行升级（{2}）即可恢复。"},
                 {row->name, recovery(*row)}) +
             "\n";
    }
  }
  // A copy, because the lookups with [] below add an empty list for a missing key, which the const
  // summary does not allow. A failed run whose only key is "unchanged" gets no firmware sentence.
  auto held = summary.held;
  if (summary.attempted && summary.exitStatus != kExitOk &&
      held.count("new") + held.count("incomplete") + held.count("unknown") > 0) {
    out += FirmwareSentence(held["new"], held["unchanged"], held["incomplete"], held["unknown"]) +
           "\n";
  }
  if (summary.unknownFirmware) {
    // firstFailed is dereferenced for the command, so whoever sets unknownFirmware must set
    // firstFailed too.
    out += Say({"Another program was talking to the device while this run wrote to it, "
                "so any of its targets may hold the wrong image: close that program and "
                "run {1} again without unplugging the device.",
                "本次写入设备时另有程序正在与设备通信，设备的任一目标都可能写入了错误的"
                "固件：请关闭该程序，不要拔出设备，再次运行 {1}。"},
               {recovery(*summary.firstFailed)}) +
           "\n";
  }
  if (summary.attempted && summary.exitStatus != kExitOk && summary.runPercent > 0) {
    // The whole run's progress: the live line counts each target on its own.
    // A run that got nowhere (the device was never found) has none to tell.
    out += Say({"Overall: {1} % of the upgrade done.", "总进度：已完成升级的 {1} %。"},
               {std::to_string(summary.runPercent)}) +
           "\n";
  }
  if (summary.attempted && summary.exitStatus == kExitInterrupted) {
    // An interrupted run also passes the failure tests above, so its firmware and progress lines
    // come before this one. NextStep adds nothing when every target is already new.
    out += NextStep(summary, style);
  }
  if (summary.attempted && summary.exitStatus == kExitOk) {
    // Only a run that attempted something and ended with kExitOk gets the word that the device may
    // be unplugged.
    out +=
        Say({"The upgrade is complete; the device may be unplugged.", "升级完成，可以拔出设备。"}) +
        "\n";
  }
  return out;
}

}  // namespace kez::cli::upgrade_text
