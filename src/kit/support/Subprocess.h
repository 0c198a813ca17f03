#pragma once

#include "kit/support/FileDescriptor.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrova {

/// A child process: the one way this program starts another.
///
/// The child is started without copying our address space (a server holding
/// decoded images may be hundreds of MiB): it shares our memory, with the
/// starting thread suspended, only from clone until it execs, and does
/// nothing in between but set itself up with system calls.
///
/// A tied child (the default) never outlives the thread that started it,
/// which must wait for it: the kernel kills it (PR_SET_PDEATHSIG) when that
/// thread ends, even by SIGKILL, and a child whose parent is already gone
/// gives up before it execs. It leads a process group of its own, so that
/// it can be ended together with whatever it starts, and begins with every
/// signal at its default and none blocked (ignored and blocked signals would
/// otherwise survive exec: a parent that ignores SIGPIPE would hand that
/// on). A detached child is none of that: it stays in our group, keeps our
/// signal mask and the signals we ignore, and may outlive us.
class Subprocess {
public:
  using Clock = std::chrono::steady_clock;

  /// Where a standard stream of the child goes, besides a descriptor of ours.
  static constexpr int discard = -1; ///< /dev/null
  static constexpr int pipe = -2;    ///< a pipe that `capture` reads

  struct Options {
    /// A path, or with `searchPath` a bare name looked up in the folders of
    /// our PATH (/bin and /usr/bin when it is not set).
    std::filesystem::path executable{};
    /// Given after the executable as it is written above.
    std::vector<std::string> arguments{};
    /// Exactly this environment, nothing of ours; absent: ours.
    std::optional<std::map<std::string, std::string>> environment{};
    bool searchPath = false;
    /// Standard input is always /dev/null.
    int standardOutput = discard;
    int standardError = discard;
    /// Where the child starts; absent: where we are.
    std::optional<std::filesystem::path> directory{};
    /// When not -1, the one open descriptor of ours the child keeps (a lock
    /// it is to hold as long as it runs); every other one of ours is opened
    /// with O_CLOEXEC.
    int inherited = -1;
    bool tied = true;
  };

  /// Starts a child; absent, with errno saying why, when it could not be
  /// started (the executable is missing, say).
  static std::optional<Subprocess> start(const Options &options);

  Subprocess(Subprocess &&other) noexcept;
  Subprocess &operator=(Subprocess &&other) = delete;
  Subprocess(const Subprocess &) = delete;
  Subprocess &operator=(const Subprocess &) = delete;
  /// A tied child not yet waited for is killed with its group; any child not
  /// yet waited for is then waited for.
  ~Subprocess();

  pid_t id() const { return id_; }

  /// Waits until the child has exited or `deadline` has passed, without
  /// reaping it, so that its id and process group cannot be taken by another
  /// process meanwhile. True when it has exited.
  bool awaitExit(Clock::time_point deadline) const;

  /// Reads the child's piped output and error until it closes both or
  /// `deadline` passes, appending to `output` and `error`; false when the
  /// deadline passed first.
  bool capture(Clock::time_point deadline, std::string &output, std::string &error);

  /// Ends a tied child's process group, whatever the child started too:
  /// SIGTERM first and SIGKILL once `grace` has passed, or SIGKILL at once
  /// when `grace` is zero. Call it before `wait`, while the group is still
  /// ours.
  void endGroup(std::chrono::milliseconds grace) const;

  /// Waits for the child and reaps it: its exit status, 128 plus the number
  /// of the signal that ended it, or absent when it cannot be waited for.
  std::optional<int> wait();

  /// Makes SIGTERM, SIGINT and SIGHUP kill the process group of every tied
  /// child running at that moment, then end this process as they would
  /// have. For a main function; call it once, before starting children.
  static void endChildrenOnTermination();

private:
  Subprocess(pid_t id, bool tied, FileDescriptor output, FileDescriptor error);

  pid_t id_;
  bool tied_;
  FileDescriptor output_, error_;
};

} // namespace kestrova
