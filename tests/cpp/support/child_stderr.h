// What a call writes when run in a child process made by fork(): to a pipe
// it is handed, or to standard error with ZORBET_OPEN_PROFILE set as the
// test asks (the open-time profile lines of a process that has not printed
// them before).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace zorbet::test {

// Runs `run` in a child, handing it the write end of a pipe; returns what
// the child wrote there, with "<child failed>" appended when `run` returned
// false or the child did not exit cleanly.
inline std::string output_of_child(const std::function<bool(int out)>& run) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::_exit(run(fds[1]) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "<child failed>";
  return out;
}

// Runs `run` in a child with ZORBET_OPEN_PROFILE as given (null: unset);
// returns what the child wrote to standard error, as output_of_child does.
inline std::string stderr_of_child(const char* open_profile, const std::function<bool()>& run) {
  return output_of_child([&](int out) {
    ::dup2(out, 2);
    ::close(out);
    if (open_profile != nullptr) {
      ::setenv("ZORBET_OPEN_PROFILE", open_profile, 1);
    } else {
      ::unsetenv("ZORBET_OPEN_PROFILE");
    }
    const bool ok = run();
    std::fflush(stderr);
    return ok;
  });
}

}  // namespace zorbet::test
