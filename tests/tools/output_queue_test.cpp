// The reporter's output queue: a reader that stalls never holds the writer's
// callers; progress is dropped then, every other line arrives whole and in order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "output_queue.h"

namespace {

TEST(OutputQueue, StalledReaderDropsOnlyProgress) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* stream = ::fdopen(fds[1], "w");
  ASSERT_NE(stream, nullptr);
  std::string kept;
  {
    kez::cli::OutputQueue queue;
    // Nobody reads yet: the pipe fills and the writer blocks, the callers do not.
    const std::string filler(1024, 'x');
    for (int i = 0; i < 200; ++i) {
      queue.Put(stream, filler + "\n", true);
      const std::string line = "line " + std::to_string(i) + "\n";
      queue.Put(stream, line);
      kept += line;
    }
    EXPECT_GT(queue.Dropped(), 0u);
    std::thread reader([&] {
      std::string got;
      char buffer[4096];
      for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, n);
      std::string lines;
      for (std::size_t at = 0, end; (end = got.find('\n', at)) != std::string::npos; at = end + 1) {
        if (got[at] != 'x') lines += got.substr(at, end + 1 - at);
      }
      EXPECT_EQ(lines, kept);
    });
    queue.Drain();
    EXPECT_FALSE(queue.Broken(stream));
    std::fclose(stream);  // the reader sees the end
    reader.join();
  }
  ::close(fds[0]);
}

}  // namespace
