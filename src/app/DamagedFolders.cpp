/*
 * Finds which damaged case folders hold nothing, and runs a review action on one of them. The
 * outcome becomes an address on the Cases page whose query gives either the refusal or the
 * action's done word.
 */
#include "app/DamagedFolders.h"

#include "app/AppRoutes.h"
#include "app/ReviewActions.h"
#include "kit/store/EvidenceCaseStore.h"

namespace kestrova {

std::set<Uuid> emptyCaseFolders(const EvidenceCaseStore &store, const std::vector<Uuid> &damaged) {
  std::set<Uuid> empty;
  for (const Uuid &id : damaged)
    if (store.isEmptyCaseFolder(id))
      empty.insert(id);
  return empty;
}

std::string damagedFolderChange(const ReviewAction &action, const EvidenceCaseStore &store,
                                const Uuid &caseID) {
  try {
    // Only the two error kinds below become a refusal. Any other exception leaves this function
    // unanswered.
    action.operation(store, {.caseID = caseID, .revision = {}});
  } catch (const EvidenceCaseStoreError &error) {
    return address<RouteName::cases>() + "?refused=" + error.what();
  } catch (const std::filesystem::filesystem_error &) {
    return address<RouteName::cases>() + "?refused=fileSystem";
  }
  return address<RouteName::cases>() + "?done=" + std::string(action.doneWord);
}

} // namespace kestrova
