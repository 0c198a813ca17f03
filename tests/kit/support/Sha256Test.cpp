/*
 * Checks the SHA-256 helpers in three ways: against published digests, against the openssl command
 * for files sized around one read chunk, and for how file-system failures and cancellation come
 * out. Each case writes a file into a scoped temporary folder. It then compares the hex string
 * from sha256Digest with Sha256::hex of the byte form, or of an incremental Sha256 finished after
 * update calls.
 */
#include "kit/support/Sha256.h"

#include "kit/support/Cancellation.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace kestrova::test {

TEST(Sha256Test, DigestsOfFilesMatchKnownValues) {
  // Published test vectors; the last one is larger than one read chunk.
  struct Case {
    std::string contents;
    std::string_view digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  ScopedTemporaryFolder folder;
  for (const Case &c : cases) {
    // Traces by size rather than by contents, since the last case holds a million bytes.
    SCOPED_TRACE(c.contents.size());
    // Every case reuses one path, so the expected digest holds only if the write replaces what an
    // earlier, longer case left behind.
    writeFile(folder.path() / "file", c.contents);
    EXPECT_EQ(sha256Digest(folder.path() / "file"), c.digest);
    // The string and byte forms must agree, and both must match the same published digest.
    EXPECT_EQ(Sha256::hex(sha256DigestBytes(folder.path() / "file")), c.digest);
  }
}

TEST(Sha256Test, ChunkBoundariesDoNotChangeTheDigest) {
  // Files of exactly one chunk and one byte more, fed whole and in pieces.
  ScopedTemporaryFolder folder;
  // One byte short of a chunk, exactly a chunk, and one byte over: a partial final read, an exact
  // fill and a single spilled byte.
  for (std::size_t size : {Sha256::chunkSize - 1, Sha256::chunkSize, Sha256::chunkSize + 1}) {
    SCOPED_TRACE(size);
    std::string contents(size, '\0');
    // A pattern that shifts every 255 bytes, so a dropped or repeated byte changes the digest; for
    // i = 300 the value is 2100 + 1 = 2101, kept as its low byte 53.
    for (std::size_t i = 0; i < size; ++i)
      contents[i] = static_cast<char>(i * 7 + i / 255);
    writeFile(folder.path() / "file", contents);
    Sha256 pieces;
    // Feeds 1000 bytes at a time with a short last piece; a size of 2500 would go in as 1000, 1000
    // and 500, so pieces straddle chunk edges.
    for (std::size_t at = 0; at < size; at += 1000)
      pieces.update(contents.data() + at, std::min<std::size_t>(1000, size - at));
    // With -r, openssl prints the hex digest, a space and the file name, so the first 64
    // characters are the digest alone.
    ProcessResult openssl = runProcess(
        "/usr/bin/openssl", {"dgst", "-sha256", "-r", (folder.path() / "file").string()});
    // An ASSERT returns from the whole test, so a failing openssl skips the remaining sizes.
    ASSERT_EQ(openssl.status, 0) << openssl.standardError;
    EXPECT_EQ(sha256Digest(folder.path() / "file"), openssl.standardOutput.substr(0, 64));
    EXPECT_EQ(Sha256::hex(pieces.finish()), openssl.standardOutput.substr(0, 64));
  }
}

TEST(Sha256Test, FailuresOfTheFileSystemPassThroughWithTheirErrorNumber) {
  ScopedTemporaryFolder folder;
  struct Case {
    std::filesystem::path path;
    int errorNumber;
  };
  // A missing name must fail with ENOENT; the folder itself, which cannot be read as a file, must
  // fail with EISDIR.
  const Case cases[] = {{folder.path() / "missing", ENOENT}, {folder.path(), EISDIR}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    try {
      sha256Digest(c.path);
      // Reached only when sha256Digest returned instead of throwing.
      ADD_FAILURE() << "no failure";
    } catch (const std::filesystem::filesystem_error &error) {
      EXPECT_EQ(error.code().value(), c.errorNumber);
      // The error must name the path that was asked for, not some other path.
      EXPECT_EQ(error.path1(), c.path);
    }
  }
}

TEST(Sha256Test, ACancelledDigestStopsWithTheCancellationError) {
  ScopedTemporaryFolder folder;
  writeFile(folder.path() / "file", "content");
  std::stop_source source;
  // The stop is requested before the call, so the digest must throw CancellationError instead of
  // returning a value.
  source.request_stop();
  EXPECT_THROW(sha256Digest(folder.path() / "file", source.get_token()), CancellationError);
}

} // namespace kestrova::test
