#include "kit/store/EvidenceCaseStore.h"

#include "kit/image/ImageLibrary.h"
#include "kit/store/EvidenceMediaValidator.h"
#include "kit/store/ProcessLiveness.h"
#include "kit/support/AtomicFile.h"
#include "kit/support/FileCopy.h"
#include "kit/support/FileDescriptor.h"
#include "kit/support/RetryAfterSignal.h"
#include "kit/support/ScratchFolder.h"
#include "kit/support/Sha256.h"
#include "kit/support/Text.h"
#include "kit/support/Unicode.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <iterator>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_set>

namespace kestrova {

namespace {

using Code = EvidenceCaseStoreError::Code;

[[noreturn]] void fail(Code code) { throw EvidenceCaseStoreError(code); }

constexpr std::string_view rootName = "KestrovaCases";
constexpr std::string_view manifestName = "case.json";
constexpr std::string_view mediaFolderName = "media";
constexpr std::string_view agentConnectionName = "agent-connection.json";
/// The hidden folder in the root where a new case is built before it is
/// renamed into place; an upper-case UUID follows.
constexpr std::string_view creationPrefix = ".kestrova-case-";
/// A source copied into a case folder before the claim is taken; an
/// upper-case UUID follows, and the adder holds an flock(2) on the copy for
/// as long as it lives. Earlier versions put the copying process run before
/// the UUID instead and held no lock.
constexpr std::string_view incomingPrefix = ".kestrova-incoming-";

/// Whether anything exists at the path, following symbolic links. Any
/// failure to look counts as nothing there, as for a plain existence test.
bool somethingExists(const std::filesystem::path &path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

/// lstat, with a missing item (or a missing folder on the way) as absent.
std::optional<struct stat> linkStatus(const std::filesystem::path &path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0)
    return status;
  if (errno == ENOENT || errno == ENOTDIR)
    return std::nullopt;
  throwSystemError("read attributes", path);
}

/// The names in a folder; empty when it cannot be listed.
std::vector<std::string> entryNames(const std::filesystem::path &folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error))
    names.push_back(it->path().filename().string());
  return names;
}

/// Makes renames in `folder` durable; a failure is not reported, since the
/// rename itself is already what every reader sees.
void syncFolder(const std::filesystem::path &folder) {
  int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0)
    return;
  (void)retryAfterSignal(-1, ::fsync, descriptor);
  (void)::close(descriptor);
}

/// The path with symbolic links resolved, or as given when that is not
/// possible (for example a missing file); the type checks that follow then
/// refuse it.
std::filesystem::path resolvingSymbolicLinks(const std::filesystem::path &path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(path, error);
  if (error)
    return path.lexically_normal();
  return resolved;
}

/// Renews what every change renews.
void touch(EvidenceCase &evidenceCase) {
  evidenceCase.revision = Uuid::random();
  evidenceCase.updatedAt = Date::now();
}

bool containsItem(const std::optional<EvidenceItem> &side, const Uuid &itemID) {
  return side && side->id == itemID;
}

/// The case's media folder, created when missing; `invalidMedia` when what
/// is there is no folder (or a link to one).
std::filesystem::path preparedMediaFolder(const EvidenceCaseStore &store, const Uuid &caseID) {
  std::filesystem::path mediaFolder = store.caseFolder(caseID) / mediaFolderName;
  std::filesystem::create_directories(mediaFolder);
  if (!EvidenceCaseStore::isDirectory(mediaFolder))
    fail(Code::invalidMedia);
  return mediaFolder;
}

/// Checks a stored copy's bytes against the kind of its extension and
/// answers its size; `invalidMedia` when it is empty or not that kind.
std::int64_t checkedMedia(const std::filesystem::path &copy, const std::string &extension,
                          const std::stop_token &cancellation) {
  const std::uintmax_t size = std::filesystem::file_size(copy);
  if (size < 1)
    fail(Code::invalidMedia);
  const std::optional<EvidenceKind> fileKind = kind(extension);
  if (!fileKind)
    fail(Code::invalidMedia);
  const auto byteCount = static_cast<std::int64_t>(size);
  EvidenceMediaValidator::validate(copy, *fileKind, byteCount, cancellation);
  return byteCount;
}

/// Refuses, from the source alone and before anything is copied, what its
/// copy could not pass: no regular file, an empty one, an image whose first
/// bytes announce no image format, a movie whose box headers hold no movie.
/// Both looks read a few bytes, however large the file; the copy is checked
/// in full all the same.
void refuseUnfitSource(const std::filesystem::path &resolved, EvidenceKind itemKind,
                       const std::stop_token &cancellation) {
  if (!EvidenceCaseStore::isRegularFile(resolved))
    fail(Code::invalidMedia);
  const std::uintmax_t size = std::filesystem::file_size(resolved);
  if (size < 1)
    fail(Code::invalidMedia);
  if (itemKind == EvidenceKind::video) {
    EvidenceMediaValidator::validate(resolved, itemKind, static_cast<std::int64_t>(size),
                                     cancellation);
    return;
  }
  const FileDescriptor source = FileDescriptor::openRegularFile(resolved, "read");
  char leading[64];
  const ssize_t count = retryAfterSignal(-1, ::read, source.get(), leading, sizeof leading);
  if (count < 0)
    throwSystemError("read", resolved);
  if (!sniffedImageFormat(std::string_view(leading, static_cast<std::size_t>(count))))
    fail(Code::invalidMedia);
}

/// A source copied into the case folder, under a hidden name that tells the
/// copying process run, and digested, all before the claim is taken. The
/// copy goes with this object unless the claimed change has moved it into
/// the media folder.
class IncomingCopy {
public:
  IncomingCopy(const EvidenceCaseStore &store, const std::filesystem::path &resolved,
               const Uuid &caseID, const std::stop_token &cancellation) {
    const std::filesystem::path folder = store.caseFolder(caseID);
    if (!EvidenceCaseStore::isDirectory(folder))
      fail(Code::invalidManifest);
    file_.id = Uuid::random();
    file_.fileExtension = lowercasedExtension(resolved);
    file_.originalName = resolved.filename().string();
    create(folder);
    try {
      copyFileInto(resolved, lock_.get(), path_);
      file_.byteCount = static_cast<std::int64_t>(std::filesystem::file_size(path_));
      file_.sha256 = EvidenceCaseStore::digest(path_, cancellation);
    } catch (...) {
      (void)::unlink(path_.c_str());
      throw;
    }
  }
  // Removed before the lock goes, so no cleaner finds it unlocked.
  ~IncomingCopy() { (void)::unlink(path_.c_str()); }
  IncomingCopy(const IncomingCopy &) = delete;
  IncomingCopy &operator=(const IncomingCopy &) = delete;

  const std::filesystem::path &path() const { return path_; }
  const EvidenceFile &file() const { return file_; }

  /// Whether `name` is one an incoming copy is made under.
  static bool isHeldName(std::string_view name) {
    if (!name.starts_with(incomingPrefix))
      return false;
    const std::string_view rest = name.substr(incomingPrefix.size());
    const std::optional<Uuid> id = Uuid::parse(rest);
    return id && id->uppercased() == rest;
  }

  /// Removes `path`, an incoming copy, when its lock can be taken: its
  /// maker has ended, however it ended.
  static void removeAbandoned(const std::filesystem::path &path) {
    const FileDescriptor held(
        retryAfterSignal(-1, ::open, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!held || ::flock(held.get(), LOCK_EX | LOCK_NB) != 0 || !names(path, held.get()))
      return;
    (void)::unlink(path.c_str());
  }

private:
  /// Whether `path` still names the file open as `descriptor`.
  static bool names(const std::filesystem::path &path, int descriptor) {
    struct stat opened {
    }, named{};
    return ::fstat(descriptor, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           S_ISREG(opened.st_mode) && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
  }

  /// Makes the copy's file under a fresh name and locks it for this
  /// object's life (the kernel lets go when the process ends). A cleaner
  /// that took the lock of the new file first has removed it: then it is
  /// made again under another name.
  void create(const std::filesystem::path &folder) {
    for (int attempt = 1;; ++attempt) {
      path_ = folder / (std::string(incomingPrefix) + Uuid::random().uppercased());
      lock_ = FileDescriptor::open(path_, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                   "create copy", 0666);
      if (retryAfterSignal(-1, ::flock, lock_.get(), LOCK_EX) != 0) {
        const int error = errno;
        (void)::unlink(path_.c_str());
        throwSystemError("lock copy", path_, error);
      }
      if (names(path_, lock_.get()))
        return;
      if (attempt == 64)
        throwSystemError("create copy", path_, ENOENT);
    }
  }

  std::filesystem::path path_;
  FileDescriptor lock_;
  EvidenceFile file_;
};

} // namespace

std::filesystem::path EvidenceCaseStore::root() const { return folder_ / rootName; }

std::filesystem::path EvidenceCaseStore::caseFolder(const Uuid &caseID) const {
  return root() / caseID.lowercased();
}

std::filesystem::path EvidenceCaseStore::manifestPath(const Uuid &caseID) const {
  return caseFolder(caseID) / manifestName;
}

std::filesystem::path EvidenceCaseStore::storedFilePath(const EvidenceFile &file,
                                                        const Uuid &caseID) const {
  return caseFolder(caseID) / mediaFolderName / file.storedName();
}

void EvidenceCaseStore::requireUsableFolder() const {
  // Only an absolute path names one place whatever the working directory.
  if (folder_.empty() || !folder_.is_absolute())
    fail(Code::folderUnavailable);
  struct stat status {};
  if (::stat(folder_.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
    fail(Code::folderUnavailable);
}

// Reading.

std::vector<EvidenceCase> EvidenceCaseStore::cases() const {
  return coordinate(reading,
                    [](const ClaimedCases &cases) { return cases.readListing(false).cases; });
}

EvidenceCaseListing EvidenceCaseStore::listing() const {
  return coordinate(reading, [](const ClaimedCases &cases) { return cases.readListing(true); });
}

EvidenceCase EvidenceCaseStore::evidenceCase(const Uuid &caseID) const {
  return coordinate(reading, [&](const ClaimedCases &cases) { return cases.readCase(caseID); });
}

bool EvidenceCaseStore::isDirectory(const std::filesystem::path &path) {
  std::optional<struct stat> status = linkStatus(path);
  return status && S_ISDIR(status->st_mode);
}

bool EvidenceCaseStore::isRegularFile(const std::filesystem::path &path) {
  std::optional<struct stat> status = linkStatus(path);
  return status && S_ISREG(status->st_mode);
}

std::string EvidenceCaseStore::digest(const std::filesystem::path &file,
                                      const std::stop_token &cancellation) {
  return sha256Digest(file, cancellation);
}

void EvidenceCaseStore::ClaimedCases::prepareWorkspace() {
  std::filesystem::path rootPath = store_.root();
  if (!somethingExists(rootPath)) {
    if (::mkdir(rootPath.c_str(), 0777) != 0 && errno != EEXIST)
      throwSystemError("create folder", rootPath);
  }
  if (!isDirectory(rootPath))
    fail(Code::folderUnavailable);
}

EvidenceCase EvidenceCaseStore::ClaimedCases::readCase(const Uuid &caseID) const {
  std::filesystem::path manifest = store_.manifestPath(caseID);
  if (!somethingExists(manifest))
    fail(somethingExists(store_.caseFolder(caseID)) ? Code::invalidManifest : Code::caseNotFound);
  if (!isDirectory(store_.root()) || !isDirectory(store_.caseFolder(caseID)) ||
      !isRegularFile(manifest))
    fail(Code::invalidManifest);
  std::optional<std::string> bytes = readRegularFile(manifest, maxManifestBytes);
  if (!bytes)
    fail(Code::invalidManifest);
  std::optional<EvidenceCase> evidenceCase = decodeManifest(*bytes);
  if (!evidenceCase || evidenceCase->id != caseID)
    fail(Code::invalidManifest);
  return std::move(*evidenceCase);
}

std::vector<EvidenceCaseStore::ClaimedCases::ReadOutcome>
EvidenceCaseStore::ClaimedCases::readCases(const std::vector<Uuid> &caseIDs) const {
  std::vector<ReadOutcome> outcomes(caseIDs.size());
  std::atomic<std::size_t> next = 0;
  auto work = [&] {
    for (std::size_t i = next++; i < caseIDs.size(); i = next++) {
      try {
        outcomes[i].evidenceCase = readCase(caseIDs[i]);
      } catch (...) {
        outcomes[i].failure = std::current_exception();
      }
    }
  };
  // Decoding, not reading, dominates a listing, so a large folder is read on
  // a few threads. Outcomes are kept per position and used in directory
  // order, so the result is the one a single thread would give.
  constexpr std::size_t casesPerThread = 64, maximumHelpers = 3;
  std::size_t helperCount = std::min<std::size_t>(
      {maximumHelpers, caseIDs.size() / casesPerThread,
       static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency())) - 1});
  std::vector<std::jthread> helpers;
  for (std::size_t i = 0; i < helperCount; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error &) {
      break; // fewer helpers; this thread reads the rest
    }
  }
  work();
  return outcomes;
}

EvidenceCaseListing EvidenceCaseStore::ClaimedCases::readListing(bool toleratesDamage) const {
  EvidenceCaseListing listing;
  std::filesystem::path rootPath = store_.root();
  if (!somethingExists(rootPath))
    return listing;
  if (!isDirectory(rootPath))
    fail(Code::folderUnavailable);
  std::vector<Uuid> caseIDs;
  for (const std::filesystem::directory_entry &entry :
       std::filesystem::directory_iterator(rootPath)) {
    std::string name = entry.path().filename().string();
    std::optional<Uuid> caseID = Uuid::parse(name);
    // Only the canonical lower-case form names a case; anything else in the
    // root (the agent record, hidden files, an upper-case copy) is not one.
    if (caseID && caseID->lowercased() == name)
      caseIDs.push_back(*caseID);
  }
  std::vector<ReadOutcome> outcomes = readCases(caseIDs);
  for (std::size_t i = 0; i < caseIDs.size(); ++i) {
    ReadOutcome &outcome = outcomes[i];
    if (outcome.evidenceCase) {
      listing.cases.push_back(std::move(*outcome.evidenceCase));
      continue;
    }
    try {
      std::rethrow_exception(outcome.failure);
    } catch (const EvidenceCaseStoreError &error) {
      if (error.code() == Code::caseNotFound)
        continue; // removed while the folder was being listed
      if (!toleratesDamage)
        throw;
      listing.unavailableCaseIDs.push_back(caseIDs[i]);
    } catch (const std::filesystem::filesystem_error &) {
      if (!toleratesDamage)
        throw;
      listing.unavailableCaseIDs.push_back(caseIDs[i]);
    }
  }
  std::stable_sort(
      listing.cases.begin(), listing.cases.end(),
      [](const EvidenceCase &a, const EvidenceCase &b) { return a.updatedAt > b.updatedAt; });
  std::sort(listing.unavailableCaseIDs.begin(), listing.unavailableCaseIDs.end(),
            [](const Uuid &a, const Uuid &b) { return a.uppercased() < b.uppercased(); });
  try {
    if (std::optional<std::string> record =
            readRegularFile(rootPath / agentConnectionName, maxManifestBytes))
      listing.agentConnection = decodeAgentConnection(*record);
  } catch (const std::filesystem::filesystem_error &) {
    // A missing or unreadable record is simply no connection.
  }
  return listing;
}

void EvidenceCaseStore::ClaimedCases::write(const EvidenceCase &evidenceCase) {
  writeFileAtomically(store_.manifestPath(evidenceCase.id), encodeManifest(evidenceCase));
}

void EvidenceCaseStore::recordAgentConnection(std::string_view client) const {
  coordinate(writing, [&](ClaimedCases &cases) {
    cases.prepareWorkspace();
    cases.removeLeftovers();
    std::string name = trimmed(client);
    if (name.empty())
      name = std::string(client);
    EvidenceAgentConnection connection{.client = std::move(name), .connectedAt = Date::now()};
    writeFileAtomically(root() / agentConnectionName, encodeAgentConnection(connection));
  });
}

// The change cycle and its parts.

EvidenceCase
EvidenceCaseStore::ClaimedCases::mutate(const Uuid &caseID, std::optional<Uuid> revision,
                                        const std::function<void(EvidenceCase &)> &change) {
  EvidenceCase stored = readCase(caseID);
  if (revision && *revision != stored.revision)
    fail(Code::staleRevision);
  EvidenceCase changed = stored;
  change(changed);
  if (changed == stored)
    return stored;
  try {
    write(changed);
  } catch (...) {
    removeUnreferencedFiles(changed, stored);
    throw;
  }
  // Files are deleted only after the manifest that stops referring to them
  // is written: a crash in between leaves an orphan file, never a dangling
  // reference. The next change removes such orphans.
  removeUnreferencedFiles(stored, changed);
  removeStrayFiles(changed);
  return changed;
}

void EvidenceCaseStore::ClaimedCases::requireEditable(const EvidenceCase &evidenceCase) {
  if (!evidenceCase.canEdit())
    fail(Code::readOnly);
}

std::size_t EvidenceCaseStore::ClaimedCases::index(const Uuid &itemID,
                                                   const EvidenceCase &evidenceCase,
                                                   const std::optional<EvidenceItem> &expected) {
  auto found = std::find_if(evidenceCase.evidence.begin(), evidenceCase.evidence.end(),
                            [&](const EvidenceItem &item) { return item.id == itemID; });
  if (found == evidenceCase.evidence.end())
    fail(Code::evidenceNotFound);
  if (expected && *found != *expected)
    fail(Code::staleRevision);
  return static_cast<std::size_t>(found - evidenceCase.evidence.begin());
}

EvidenceFile EvidenceCaseStore::ClaimedCases::copyIntoCase(const std::filesystem::path &source,
                                                           const Uuid &caseID,
                                                           const std::stop_token &cancellation) {
  std::filesystem::path resolved = resolvingSymbolicLinks(source);
  if (!isRegularFile(resolved))
    fail(Code::invalidMedia);
  std::filesystem::path mediaFolder = preparedMediaFolder(store_, caseID);

  EvidenceFile file;
  file.id = Uuid::random();
  file.fileExtension = lowercasedExtension(resolved);
  file.originalName = resolved.filename().string();
  std::filesystem::path destination = mediaFolder / file.storedName();
  copyFile(resolved, destination);
  try {
    file.byteCount = checkedMedia(destination, file.fileExtension, cancellation);
    file.sha256 = digest(destination, cancellation);
  } catch (...) {
    (void)::unlink(destination.c_str());
    throw;
  }
  return file;
}

void EvidenceCaseStore::ClaimedCases::placeCopy(const std::filesystem::path &copy,
                                                const EvidenceFile &file, const Uuid &caseID,
                                                const std::stop_token &cancellation) {
  const std::filesystem::path destination = preparedMediaFolder(store_, caseID) / file.storedName();
  // A fresh id names no file yet; link and unlink, unlike rename, could
  // never replace one.
  if (::link(copy.c_str(), destination.c_str()) != 0)
    throwSystemError("place copy", destination);
  (void)::unlink(copy.c_str());
  try {
    if (checkedMedia(destination, file.fileExtension, cancellation) != file.byteCount)
      fail(Code::mediaChanged);
  } catch (...) {
    (void)::unlink(destination.c_str());
    throw;
  }
}

void EvidenceCaseStore::ClaimedCases::requireStoredFiles(const EvidenceCase &evidenceCase) const {
  for (const EvidenceItem &item : evidenceCase.evidence) {
    store_.mediaURL(item.original, evidenceCase.id);
    if (item.edited)
      store_.mediaURL(*item.edited, evidenceCase.id);
  }
}

void EvidenceCaseStore::ClaimedCases::deleteStoredFile(const EvidenceFile &file,
                                                       const Uuid &caseID) {
  std::filesystem::path location = store_.mediaURL(file, caseID);
  if (::unlink(location.c_str()) != 0)
    throwSystemError("delete", location);
}

void EvidenceCaseStore::ClaimedCases::removeUnreferencedFiles(const EvidenceCase &from,
                                                              const EvidenceCase &keeping) {
  std::set<Uuid> kept;
  for (const EvidenceItem &item : keeping.evidence) {
    kept.insert(item.original.id);
    if (item.edited)
      kept.insert(item.edited->id);
  }
  auto removeIfUnreferenced = [&](const EvidenceFile &file) {
    if (kept.contains(file.id))
      return;
    try {
      deleteStoredFile(file, from.id);
    } catch (const std::exception &) {
      // An orphan file harms nothing; the change itself has succeeded.
    }
  };
  for (const EvidenceItem &item : from.evidence) {
    removeIfUnreferenced(item.original);
    if (item.edited)
      removeIfUnreferenced(*item.edited);
  }
}

void EvidenceCaseStore::ClaimedCases::removeStrayFiles(const EvidenceCase &written) {
  // Under the exclusive claim no copy into this case and no write of its
  // manifest is in flight, so whatever the manifest does not name belongs
  // to a change that was killed.
  std::set<std::string> referenced;
  for (const EvidenceItem &item : written.evidence) {
    referenced.insert(item.original.storedName());
    if (item.edited)
      referenced.insert(item.edited->storedName());
  }
  const std::filesystem::path folder = store_.caseFolder(written.id);
  const std::filesystem::path mediaFolder = folder / mediaFolderName;
  try {
    if (isDirectory(folder) && isDirectory(mediaFolder)) {
      for (const std::string &name : entryNames(mediaFolder)) {
        std::optional<struct stat> status = linkStatus(mediaFolder / name);
        if (!referenced.contains(name) && status && !S_ISDIR(status->st_mode))
          (void)::unlink((mediaFolder / name).c_str());
      }
    }
    if (isDirectory(folder))
      for (const std::string &name : entryNames(folder)) {
        if (IncomingCopy::isHeldName(name)) {
          IncomingCopy::removeAbandoned(folder / name);
          continue;
        }
        // Earlier versions named their copies after the adding process run
        // and held no lock: theirs go once that run has ended.
        const std::optional<ProcessRun> adder = ScratchFolder::owner(name, incomingPrefix);
        if (isAtomicWriteTemporary(name) || (adder && !adder->isRunning()))
          (void)::unlink((folder / name).c_str());
      }
  } catch (const std::exception &) {
    // Strays harm nothing; the next change tries again.
  }
}

void EvidenceCaseStore::ClaimedCases::removeLeftovers() {
  const std::filesystem::path rootPath = store_.root();
  try {
    if (!isDirectory(rootPath))
      return;
    for (const std::string &name : entryNames(rootPath)) {
      const std::filesystem::path entry = rootPath / name;
      if (name.starts_with(creationPrefix)) {
        std::error_code ignored;
        std::filesystem::remove_all(entry, ignored);
      } else if (isAtomicWriteTemporary(name)) {
        (void)::unlink(entry.c_str());
      }
    }
  } catch (const std::exception &) {
    // Leftovers harm nothing; the listing skips them.
  }
}

// Creating.

EvidenceCase EvidenceCaseStore::createCase(const NewCase &newCase) const {
  return coordinate(writing, [&](ClaimedCases &cases) { return cases.writeNewCase(newCase); });
}

EvidenceCase EvidenceCaseStore::ClaimedCases::writeNewCase(const NewCase &newCase) {
  std::string title = trimmed(newCase.title);
  if (title.empty())
    fail(Code::invalidTitle);
  EvidenceCase evidenceCase =
      EvidenceCase::newCase(std::move(title), trimmedOptional(newCase.ticket),
                            trimmedOptional(newCase.repository), trimmedOptional(newCase.branch));
  prepareWorkspace();
  removeLeftovers();
  // The case is built in a hidden folder of its own and renamed into place
  // with its manifest, so that a creation cut short leaves no case folder
  // without a manifest, only a hidden folder the next creation removes.
  const std::filesystem::path scratch =
      store_.root() / (std::string(creationPrefix) + Uuid::random().uppercased());
  if (::mkdir(scratch.c_str(), 0777) != 0)
    throwSystemError("create folder", scratch);
  try {
    writeFileAtomically(scratch / manifestName, encodeManifest(evidenceCase));
    // A fresh random id names no folder yet.
    const std::filesystem::path folder = store_.caseFolder(evidenceCase.id);
    if (::rename(scratch.c_str(), folder.c_str()) != 0)
      throwSystemError("create folder", folder);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    throw;
  }
  syncFolder(store_.root());
  return evidenceCase;
}

EvidenceCaseCreation EvidenceCaseStore::createCaseOrSuggest(const NewCase &newCase) const {
  std::optional<std::string> repository = trimmedOptional(newCase.repository);
  std::optional<std::string> branch = trimmedOptional(newCase.branch);
  // One writing claim for the look and the creation: two agents asking at
  // once must not both miss the other's case and create two.
  return coordinate(writing, [&](ClaimedCases &cases) {
    if (repository && branch) {
      std::vector<EvidenceCase> matching;
      for (EvidenceCase &evidenceCase : cases.readListing(false).cases)
        if (!evidenceCase.isArchived && evidenceCase.matches(*repository, *branch))
          matching.push_back(std::move(evidenceCase));
      if (!matching.empty())
        return EvidenceCaseCreation::existing(std::move(matching));
    }
    return EvidenceCaseCreation::created(cases.writeNewCase(newCase));
  });
}

// Changing evidence.

namespace {

/// Marks answered the open requests that the item the agent has just added
/// (the last one) answers: those on the whole case or on an item no longer
/// in it, those on an item of its row, and, when it found no counterpart
/// (a complete row takes no further item, so a new capture of one of its
/// sides gets a row of its own), those on an item of its slot and kind.
void answerChangeRequests(EvidenceCase &evidenceCase) {
  const EvidenceItem added = evidenceCase.evidence.back();
  std::vector<Uuid> rowItems;
  bool alone = false;
  for (const EvidenceComparisonRow &row : evidenceCase.comparisonRows()) {
    if (containsItem(row.before, added.id) || containsItem(row.after, added.id)) {
      for (const std::optional<EvidenceItem> *side : {&row.before, &row.after})
        if (*side)
          rowItems.push_back((*side)->id);
      alone = !row.before || !row.after;
    }
  }
  for (EvidenceChangeRequest &request : evidenceCase.changeRequests) {
    if (request.state != EvidenceChangeRequestState::open)
      continue;
    auto item = request.evidenceID
                    ? std::find_if(evidenceCase.evidence.begin(), evidenceCase.evidence.end(),
                                   [&](const EvidenceItem &candidate) {
                                     return candidate.id == *request.evidenceID;
                                   })
                    : evidenceCase.evidence.end();
    bool answered = item == evidenceCase.evidence.end() ||
                    std::find(rowItems.begin(), rowItems.end(), item->id) != rowItems.end() ||
                    (alone && item->slot == added.slot && item->kind == added.kind);
    if (answered)
      request.state = EvidenceChangeRequestState::answered;
  }
}

} // namespace

EvidenceCase EvidenceCaseStore::addEvidence(const Uuid &caseID, EvidenceSlot slot,
                                            const std::filesystem::path &source,
                                            std::optional<std::string> caption,
                                            EvidenceOrigin origin,
                                            std::optional<Uuid> matchingEvidenceID,
                                            const std::stop_token &cancellation) const {
  if (source.empty() || !source.is_absolute())
    fail(Code::invalidMedia);
  const std::filesystem::path resolved = resolvingSymbolicLinks(source);
  std::optional<EvidenceKind> itemKind = kind(lowercasedExtension(resolved));
  if (!itemKind)
    fail(Code::invalidMedia);
  std::optional<std::string> itemCaption = trimmedOptional(caption);
  refuseUnfitSource(resolved, *itemKind, cancellation);
  // Whether the case can take the file at all is known before copying it;
  // the claimed change below decides again.
  ClaimedCases::requireEditable(evidenceCase(caseID));
  const IncomingCopy incoming(*this, resolved, caseID, cancellation);

  return coordinate(writing, [&](ClaimedCases &cases) {
    return cases.mutate(caseID, std::nullopt, [&](EvidenceCase &evidenceCase) {
      cases.requireEditable(evidenceCase);
      if (matchingEvidenceID) {
        auto match =
            std::find_if(evidenceCase.evidence.begin(), evidenceCase.evidence.end(),
                         [&](const EvidenceItem &item) { return item.id == *matchingEvidenceID; });
        if (match == evidenceCase.evidence.end() || match->slot == slot || match->kind != *itemKind)
          fail(Code::invalidPair);
      }
      cases.requireStoredFiles(evidenceCase);
      const EvidenceFile &file = incoming.file();
      bool duplicate = std::any_of(evidenceCase.evidence.begin(), evidenceCase.evidence.end(),
                                   [&](const EvidenceItem &item) {
                                     return item.slot == slot &&
                                            item.original.sha256 == file.sha256 &&
                                            item.caption == itemCaption &&
                                            item.matchingEvidenceID == matchingEvidenceID;
                                   });
      if (duplicate)
        return;
      if (matchingEvidenceID) {
        for (const EvidenceComparisonRow &row : evidenceCase.comparisonRows()) {
          if (row.before && row.after &&
              (containsItem(row.before, *matchingEvidenceID) ||
               containsItem(row.after, *matchingEvidenceID)))
            fail(Code::invalidPair);
        }
      }
      cases.placeCopy(incoming.path(), file, caseID, cancellation);
      evidenceCase.evidence.push_back(
          EvidenceItem::newItem(slot, *itemKind, origin, file, itemCaption, matchingEvidenceID));
      if (origin == EvidenceOrigin::agent)
        answerChangeRequests(evidenceCase);
      evidenceCase.status = EvidenceCaseStatus::draft;
      touch(evidenceCase);
    });
  });
}

EvidenceCase EvidenceCaseStore::setCaption(std::optional<std::string> caption, const Uuid &itemID,
                                           const Uuid &caseID, std::optional<Uuid> revision,
                                           const std::optional<EvidenceItem> &expectedItem) const {
  std::optional<std::string> newCaption = trimmedOptional(caption);
  return coordinate(writing, [&](ClaimedCases &cases) {
    return cases.mutate(caseID, revision, [&](EvidenceCase &evidenceCase) {
      cases.requireEditable(evidenceCase);
      EvidenceItem &item = evidenceCase.evidence[cases.index(itemID, evidenceCase, expectedItem)];
      if (item.caption == newCaption)
        return;
      item.caption = newCaption;
      evidenceCase.status = EvidenceCaseStatus::draft;
      touch(evidenceCase);
    });
  });
}

EvidenceCase EvidenceCaseStore::setEditedFile(const std::optional<std::filesystem::path> &source,
                                              const Uuid &itemID, const Uuid &caseID,
                                              std::optional<Uuid> revision,
                                              const std::optional<EvidenceItem> &expectedItem,
                                              const std::stop_token &cancellation) const {
  return coordinate(writing, [&](ClaimedCases &cases) {
    return cases.mutate(caseID, revision, [&](EvidenceCase &evidenceCase) {
      cases.requireEditable(evidenceCase);
      EvidenceItem &item = evidenceCase.evidence[cases.index(itemID, evidenceCase, expectedItem)];
      if (source) {
        if (source->empty() || !source->is_absolute() ||
            kind(lowercasedExtension(resolvingSymbolicLinks(*source))) != item.kind)
          fail(Code::invalidMedia);
      } else if (!item.edited) {
        return;
      }
      item.edited =
          source ? std::optional<EvidenceFile>(cases.copyIntoCase(*source, caseID, cancellation))
                 : std::nullopt;
      evidenceCase.status = EvidenceCaseStatus::draft;
      touch(evidenceCase);
    });
  });
}

EvidenceCase EvidenceCaseStore::removeEvidence(const Uuid &itemID, const Uuid &caseID,
                                               const Uuid &revision) const {
  return coordinate(writing, [&](ClaimedCases &cases) {
    return cases.mutate(caseID, revision, [&](EvidenceCase &evidenceCase) {
      cases.requireEditable(evidenceCase);
      std::size_t position = cases.index(itemID, evidenceCase);
      std::optional<Uuid> counterpart;
      for (const EvidenceComparisonRow &row : evidenceCase.comparisonRows()) {
        if (containsItem(row.before, itemID) && row.after) {
          counterpart = row.after->id;
          break;
        }
        if (containsItem(row.after, itemID) && row.before) {
          counterpart = row.before->id;
          break;
        }
      }
      if (counterpart)
        for (EvidenceItem &item : evidenceCase.evidence)
          if (item.id == *counterpart)
            item.keepsEmptyCounterpart = true;
      evidenceCase.evidence.erase(evidenceCase.evidence.begin() +
                                  static_cast<std::ptrdiff_t>(position));
      evidenceCase.status = EvidenceCaseStatus::draft;
      touch(evidenceCase);
    });
  });
}

namespace {

EvidenceCase approveCase(const EvidenceCaseStore &store, const Uuid &caseID, const Uuid &revision,
                         const EvidenceCaseStore::ShownDigests *shown,
                         const std::stop_token &cancellation) {
  using ClaimedCases = EvidenceCaseStore::ClaimedCases;
  return store.coordinate(EvidenceCaseStore::writing, [&](ClaimedCases &cases) {
    return cases.mutate(caseID, revision, [&](EvidenceCase &evidenceCase) {
      cases.requireEditable(evidenceCase);
      if (!evidenceCase.hasComparison())
        fail(Code::comparisonRequired);
      if (evidenceCase.hasOpenChangeRequests())
        fail(Code::changeRequestsOpen);
      if (shown) {
        if (shown->size() != evidenceCase.evidence.size())
          fail(Code::staleRevision);
        for (const EvidenceItem &item : evidenceCase.evidence) {
          auto seen = shown->find(item.effectiveFile().id);
          if (seen == shown->end() || seen->second != item.effectiveFile().sha256)
            fail(Code::staleRevision);
        }
      }
      for (const EvidenceItem &item : evidenceCase.evidence) {
        const EvidenceFile &file = item.effectiveFile();
        if (EvidenceCaseStore::digest(store.mediaURL(file, caseID), cancellation) != file.sha256)
          fail(Code::mediaChanged);
      }
      if (evidenceCase.status == EvidenceCaseStatus::approved)
        return;
      for (EvidenceChangeRequest &request : evidenceCase.changeRequests)
        if (request.state == EvidenceChangeRequestState::answered)
          request.state = EvidenceChangeRequestState::resolved;
      evidenceCase.status = EvidenceCaseStatus::approved;
      touch(evidenceCase);
    });
  });
}

} // namespace

EvidenceCase EvidenceCaseStore::approve(const Uuid &caseID, const Uuid &revision,
                                        const std::stop_token &cancellation) const {
  return approveCase(*this, caseID, revision, nullptr, cancellation);
}

EvidenceCase EvidenceCaseStore::approve(const Uuid &caseID, const Uuid &revision,
                                        const ShownDigests &shown,
                                        const std::stop_token &cancellation) const {
  return approveCase(*this, caseID, revision, &shown, cancellation);
}

EvidenceCase EvidenceCaseStore::returnToDraft(const Uuid &caseID, const Uuid &revision) const {
  return coordinate(writing, [&](ClaimedCases &cases) {
    return cases.mutate(caseID, revision, [&](EvidenceCase &evidenceCase) {
      cases.requireEditable(evidenceCase);
      evidenceCase.status = EvidenceCaseStatus::draft;
      touch(evidenceCase);
    });
  });
}

EvidenceCase EvidenceCaseStore::requestChanges(std::string_view note, const Uuid &caseID,
                                               const Uuid &revision, std::optional<Uuid> evidenceID,
                                               std::optional<EvidenceRegion> region) const {
  std::string trimmedNote(trimmingWhitespaceAndNewlines(note));
  if (trimmedNote.empty())
    fail(Code::noteRequired);
  if (region && !evidenceID)
    fail(Code::evidenceNotFound);
  return coordinate(writing, [&](ClaimedCases &cases) {
    return cases.mutate(caseID, revision, [&](EvidenceCase &evidenceCase) {
      cases.requireEditable(evidenceCase);
      if (evidenceID)
        cases.index(*evidenceID, evidenceCase);
      evidenceCase.changeRequests.push_back({.id = Uuid::random(),
                                             .note = std::move(trimmedNote),
                                             .requestedAt = Date::now(),
                                             .state = EvidenceChangeRequestState::open,
                                             .evidenceID = evidenceID,
                                             .region = region});
      evidenceCase.status = EvidenceCaseStatus::draft;
      touch(evidenceCase);
    });
  });
}

EvidenceCase EvidenceCaseStore::resolveChangeRequest(const Uuid &requestID, const Uuid &caseID,
                                                     const Uuid &revision) const {
  return coordinate(writing, [&](ClaimedCases &cases) {
    return cases.mutate(caseID, revision, [&](EvidenceCase &evidenceCase) {
      cases.requireEditable(evidenceCase);
      auto found = std::find_if(
          evidenceCase.changeRequests.begin(), evidenceCase.changeRequests.end(),
          [&](const EvidenceChangeRequest &request) { return request.id == requestID; });
      if (found == evidenceCase.changeRequests.end())
        fail(Code::changeRequestNotFound);
      if (found->state == EvidenceChangeRequestState::resolved)
        return;
      found->state = EvidenceChangeRequestState::resolved;
      touch(evidenceCase);
    });
  });
}

EvidenceCase EvidenceCaseStore::setArchived(bool archived, const Uuid &caseID,
                                            const Uuid &revision) const {
  return coordinate(writing, [&](ClaimedCases &cases) {
    return cases.mutate(caseID, revision, [&](EvidenceCase &evidenceCase) {
      if (evidenceCase.isArchived == archived)
        return;
      if (evidenceCase.status == EvidenceCaseStatus::published)
        fail(Code::readOnly);
      if (evidenceCase.pendingPullRequest) {
        // An interrupted publication keeps its state; only a running one
        // blocks archiving.
        if (evidenceCase.publicationAttempt &&
            isRunning(*evidenceCase.publicationAttempt, caseFolder(caseID)))
          fail(Code::publicationBusy);
      } else {
        evidenceCase.status = EvidenceCaseStatus::draft;
      }
      evidenceCase.isArchived = archived;
      touch(evidenceCase);
    });
  });
}

// Publication bookkeeping.

EvidenceCase EvidenceCaseStore::reservePublication(const Uuid &caseID, const Uuid &revision,
                                                   const GitHubPullRequestTarget &target,
                                                   bool replacesOwnInterruptedAttempt) const {
  const std::string url = target.url();
  const std::filesystem::path folder = caseFolder(caseID);
  // A lock this process held before stands for a reservation it still has
  // and stays; one taken here goes again with a reservation that failed.
  const bool heldBefore = holdsPublication(folder);
  try {
    return coordinate(writing, [&](ClaimedCases &cases) {
      return cases.mutate(caseID, revision, [&](EvidenceCase &evidenceCase) {
        if (evidenceCase.status != EvidenceCaseStatus::approved ||
            (evidenceCase.isArchived && !evidenceCase.pendingPullRequest))
          fail(Code::requiresApproval);
        if (evidenceCase.repository &&
            !equalsIgnoringASCIICase(*evidenceCase.repository, target.repository()))
          fail(Code::wrongRepository);
        // Another case pending on the same pull request keeps it, whether
        // its holder runs or not: that publication must be finished or
        // ended first.
        const std::vector<EvidenceCase> others = cases.readListing(false).cases;
        const bool targetIsFree =
            std::none_of(others.begin(), others.end(), [&](const EvidenceCase &other) {
              return other.id != caseID && other.pendingPullRequest &&
                     equalsIgnoringASCIICase(*other.pendingPullRequest, url);
            });
        const EvidencePublicationAttempt current = currentPublicationAttempt();
        const std::optional<EvidencePublicationAttempt> &holder = evidenceCase.publicationAttempt;
        const bool takesOverOwnAttempt =
            holder && *holder == current && replacesOwnInterruptedAttempt;
        // Without the flag this process's own attempt is running: it is in
        // progress somewhere in this process.
        if (!targetIsFree ||
            (holder && !takesOverOwnAttempt && (*holder == current || isRunning(*holder, folder))))
          fail(Code::publicationBusy);
        if (evidenceCase.pendingPullRequest &&
            !equalsIgnoringASCIICase(*evidenceCase.pendingPullRequest, url))
          fail(Code::differentPublicationTarget);
        // The lock is taken before the manifest names this process, so no
        // moment exists in which a record of it stands unlocked.
        if (!holdPublication(folder))
          fail(Code::publicationBusy);
        evidenceCase.pendingPullRequest = url;
        evidenceCase.publicationAttempt = current;
        touch(evidenceCase);
      });
    });
  } catch (...) {
    if (!heldBefore)
      releasePublication(folder);
    throw;
  }
}

void EvidenceCaseStore::endPublication(const Uuid &caseID, const Uuid &revision,
                                       bool needsRecovery) const {
  coordinate(writing, [&](ClaimedCases &cases) {
    cases.mutate(caseID, revision, [&](EvidenceCase &evidenceCase) {
      if (evidenceCase.publicationAttempt != currentPublicationAttempt())
        fail(Code::staleRevision);
      if (!needsRecovery)
        evidenceCase.pendingPullRequest.reset();
      evidenceCase.publicationAttempt.reset();
      touch(evidenceCase);
    });
    // Still under the claim: nobody sees the lock free while the manifest
    // names this process.
    releasePublication(caseFolder(caseID));
  });
}

EvidenceCase EvidenceCaseStore::recordPublication(const Uuid &caseID, const Uuid &revision,
                                                  const GitHubPullRequestTarget &target) const {
  const std::string url = target.url();
  return coordinate(writing, [&](ClaimedCases &cases) {
    EvidenceCase recorded = cases.mutate(caseID, revision, [&](EvidenceCase &evidenceCase) {
      if (evidenceCase.publicationAttempt != currentPublicationAttempt() ||
          !evidenceCase.pendingPullRequest ||
          !equalsIgnoringASCIICase(*evidenceCase.pendingPullRequest, url))
        fail(Code::differentPublicationTarget);
      evidenceCase.status = EvidenceCaseStatus::published;
      evidenceCase.pullRequest = url;
      evidenceCase.pendingPullRequest.reset();
      evidenceCase.publicationAttempt.reset();
      evidenceCase.isArchived = true;
      touch(evidenceCase);
    });
    releasePublication(caseFolder(caseID));
    return recorded;
  });
}

// Locating stored files.

std::filesystem::path EvidenceCaseStore::mediaURL(const EvidenceFile &file,
                                                  const Uuid &caseID) const {
  // The extension comes from a manifest; only a known media extension (which
  // holds no separator) may become part of a path.
  if (!kind(file.fileExtension))
    fail(Code::invalidMedia);
  std::filesystem::path mediaFolder = caseFolder(caseID) / mediaFolderName;
  std::filesystem::path location = mediaFolder / file.storedName();
  if (!isDirectory(root()) || !isDirectory(caseFolder(caseID)) || !isDirectory(mediaFolder) ||
      !isRegularFile(location))
    fail(Code::invalidMedia);
  return location;
}

std::filesystem::path
EvidenceCaseStore::checkedMediaURL(const EvidenceFile &file, const Uuid &caseID,
                                   const std::stop_token &cancellation) const {
  std::filesystem::path location = mediaURL(file, caseID);
  if (digest(location, cancellation) != file.sha256)
    fail(Code::mediaChanged);
  return location;
}

void EvidenceCaseStore::snapshot(const EvidenceFile &file, const Uuid &caseID,
                                 const std::filesystem::path &destination,
                                 const std::stop_token &cancellation) const {
  copyFile(mediaURL(file, caseID), destination);
  if (digest(destination, cancellation) != file.sha256)
    fail(Code::mediaChanged);
}

} // namespace kestrova
