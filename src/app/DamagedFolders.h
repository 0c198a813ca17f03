#pragma once

#include "kit/support/Uuid.h"

#include <set>
#include <string>
#include <vector>

namespace kestrova {

class EvidenceCaseStore;
struct ReviewAction;

// Case folders whose case.json cannot be read: the Cases page lists them as
// damaged, and offers the actions of ActionTarget::damagedFolder beside
// them (Remove Empty Folder for one that holds nothing).

/// The folders among `damaged` (ids the listing could not read) that hold
/// nothing at all.
std::set<Uuid> emptyCaseFolders(const EvidenceCaseStore &store, const std::vector<Uuid> &damaged);

/// Runs `action` on the folder of `caseID` and answers where the browser
/// goes next: the Cases page, saying what came of it.
std::string damagedFolderChange(const ReviewAction &action, const EvidenceCaseStore &store,
                                const Uuid &caseID);

} // namespace kestrova
