#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>

namespace kestrova {

/// Does for each position i below `count` what the loop
///
///     for (i = 0; i < count; ++i) { throwIfCancelled(cancellation); work(i); finish(i); }
///
/// does, with `work` spread over up to `workers` threads of its own while
/// `finish` runs on the calling thread, strictly in order of position. What
/// `finish` does is therefore exactly what the loop would do, as long as
/// `work(i)` depends on nothing that an earlier `finish` does:
///
/// - a failure thrown by `work(i)` is rethrown at i's turn, after `finish`
///   of every earlier position and before that of any later one; a failure
///   of `finish` ends everything at once;
/// - a cancellation is looked for before each position is taken up and
///   before each is finished, and while waiting; the positions finished by
///   then stay finished, as in the loop cancelled a little earlier;
/// - once a failure or a cancellation is known, no further position is
///   started; work already under way on later positions runs to its end and
///   is dropped, and the call returns only when it has;
/// - at most twice `workers` positions beyond the last finished one are
///   taken up, so that what `work` leaves for `finish` stays bounded.
///
/// With one worker, or fewer than two positions, it is that loop itself. When
/// no thread can be started the loop runs on the calling thread.
void forEachInOrder(std::size_t count, unsigned workers,
                    const std::function<void(std::size_t)> &work,
                    const std::function<void(std::size_t)> &finish,
                    const std::stop_token &cancellation = {});

} // namespace kestrova
