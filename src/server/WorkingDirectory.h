#pragma once

#include <filesystem>

namespace kestrova {

/// The folder the tools write their scratch files below: the working
/// directory given at start-up when it is (or can be made) a private folder
/// of this user, else the private folder beside it (see
/// privateWorkingDirectory). Fails with a MediaToolError that tells the user
/// what to remove when neither can be used.
std::filesystem::path usableWorkingDirectory(const std::filesystem::path &workingDirectory);

/// Removes what publications of servers that have ended (killed, most
/// likely, since every other way out removes them) left in `working` (the
/// usable working folder) and in the temporary folder. Does its work on the
/// first call in a process only: a server that starts has nothing of its
/// own there yet, and leftovers of others do not grow while it runs.
void removeAbandonedPublicationFolders(const std::filesystem::path &working);

} // namespace kestrova
