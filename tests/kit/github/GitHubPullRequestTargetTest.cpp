#include "kit/github/GitHubPullRequestTarget.h"

#include "kit/github/GitHubCLIError.h"
#include "kit/github/GitHubHost.h"

#include <gtest/gtest.h>

using namespace kestrova;

namespace {

std::optional<GitHubPullRequestTarget> parsed(std::string_view text) {
  try {
    return GitHubPullRequestTarget::parse(text);
  } catch (const GitHubCLIError &error) {
    EXPECT_EQ(error.code(), GitHubCLIError::Code::invalidTarget);
    return std::nullopt;
  }
}

} // namespace

TEST(GitHubPullRequestTargetTest, ReadsBothFormsAndRejectsEverythingElse) {
  struct Case {
    std::string_view text;
    std::string_view repository; // empty: invalidTarget
    std::int64_t number = 0;
  };
  const std::string big = "octo/demo#" + std::to_string(INT64_MAX);
  const std::string tooBig = "octo/demo#9223372036854775808";
  const Case cases[] = {
      // Addresses.
      {"https://github.com/octo/demo/pull/12", "octo/demo", 12},
      {"https://github.com/octo/demo/pull/12/", "octo/demo", 12},
      {"https://github.com/octo/demo/pull/12/files", "octo/demo", 12},
      {"https://github.com/octo/demo/pull/12/files/", "octo/demo", 12},
      {"https://github.com/octo/demo/pull/12/commits", "octo/demo", 12},
      {"https://github.com/octo/demo/pull/12/checks/", "octo/demo", 12},
      {"https://GITHUB.COM/octo/demo/pull/12", "octo/demo", 12},
      {"https://github.com/octo/demo/pull/12#discussion_r1", "octo/demo", 12},
      {"  https://github.com/Octo/Demo/pull/007\n", "Octo/Demo", 7},
      {"https://github.com/my.org/my_repo-2/pull/3", "my.org/my_repo-2", 3},
      {"https://github.com/oc%74o/demo/pull/12", "octo/demo", 12},
      {"https://github.com/octo/demo/pull/12/FILES", ""},
      {"https://github.com/octo/demo/pull/12/changes", ""},
      {"https://github.com/octo/demo/pull/12//", ""},
      {"https://github.com/octo/demo/pull/12/files//", ""},
      {"https://github.com/octo/demo/pulls/12", ""},
      {"https://github.com/octo/demo/issues/12", ""},
      {"https://github.com/octo/demo/pull", ""},
      {"https://github.com/octo/demo/pull/", ""},
      {"https://github.com/octo/demo/pull/12/files/x", ""},
      {"https://github.com//octo/demo/pull/12", ""},
      {"https://www.github.com/octo/demo/pull/12", ""},
      {"https://github.com.evil.example/octo/demo/pull/12", ""},
      {"https://github.com:443/octo/demo/pull/12", ""},
      {"https://user@github.com/octo/demo/pull/12", ""},
      {"https://user:secret@github.com/octo/demo/pull/12", ""},
      {"https://github.com/octo/demo/pull/12?tab=files", ""},
      {"http://github.com/octo/demo/pull/12", ""},
      {"ftp://github.com/octo/demo/pull/12", ""},
      {"https://gitlab.com/octo/demo/pull/12", ""},
      {"https://github.com/octo/de%20mo/pull/12", ""},
      {"https://github.com/octo/de%0Amo/pull/12", ""},
      {"https://github.com/octo/demo%0A/pull/12", ""},
      {"https://github.com/octo/d%C3%A9mo/pull/12", ""},
      {"https://github.com/./demo/pull/12", ""},
      {"https://github.com/octo/../pull/12", ""},
      {"https://github.com/octo/demo/pull/0", ""},
      {"https://github.com/octo/demo/pull/+1", ""},
      {"https://github.com/octo/demo pull/12", ""},
      {"://github.com/octo/demo/pull/12", ""},
      {"https://", ""},
      // Short form.
      {"octo/demo#12", "octo/demo", 12},
      {" \t octo/demo#0012 \r\n", "octo/demo", 12},
      {"Octo/Demo#5", "Octo/Demo", 5},
      {"my.org/my_repo-2#1", "my.org/my_repo-2", 1},
      {big, "octo/demo", INT64_MAX},
      {tooBig, ""},
      {"octo/demo#99999999999999999999999", ""},
      {"octo/demo#0", ""},
      {"octo/demo#000", ""},
      {"octo/demo#-3", ""},
      {"octo/demo#+3", ""},
      {"octo/demo#12a", ""},
      {"octo/demo#1 2", ""},
      {"octo/demo#\xd9\xa3", ""}, // ARABIC-INDIC DIGIT THREE
      {"octo/demo#", ""},
      {"octo/demo/x#12", ""},
      {"octo#12", ""},
      {"octo/demo#12#3", ""},
      {"#12", ""},
      {"/demo#12", ""},
      {"octo/#12", ""},
      {"octo/demo", ""},
      {"", ""},
      {"./demo#1", ""},
      {"../demo#1", ""},
      {"octo/..#1", ""},
      {"octo/.#1", ""},
      {"oc to/demo#1", ""},
      {"octo/de+mo#1", ""},
      {"octo/d\xc3\xa9mo#1", ""},
      {"octo/demo\n#1", ""},
      {std::string_view("octo/de\0mo#1", 12), ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<GitHubPullRequestTarget> target = parsed(c.text);
    if (c.repository.empty()) {
      EXPECT_FALSE(target) << target->repository() << "#" << target->number();
      continue;
    }
    ASSERT_TRUE(target);
    EXPECT_EQ(target->repository(), c.repository);
    EXPECT_EQ(target->number(), c.number);
  }
}

TEST(GitHubPullRequestTargetTest, URLIsCanonicalAndOwnerIsTheFirstName) {
  const GitHubPullRequestTarget address =
      GitHubPullRequestTarget::parse("https://github.com/octo/demo/pull/12");
  EXPECT_EQ(address.url(), "https://github.com/octo/demo/pull/12");
  const GitHubPullRequestTarget shortForm = GitHubPullRequestTarget::parse(" octo/demo#0012 ");
  EXPECT_EQ(shortForm.url(), "https://github.com/octo/demo/pull/12");
  EXPECT_EQ(shortForm, address);
  EXPECT_EQ(GitHubPullRequestTarget::parse("https://github.com/my.org/x/pull/3/files/").url(),
            "https://github.com/my.org/x/pull/3");
  EXPECT_EQ(GitHubPullRequestTarget::parse("my.org/x#3").owner(), "my.org");
}

TEST(GitHubPullRequestTargetTest, LetterCaseOfTheRepositoryIsKept) {
  EXPECT_NE(GitHubPullRequestTarget::parse("Octo/Demo#5"),
            GitHubPullRequestTarget::parse("octo/demo#5"));
  EXPECT_EQ(GitHubPullRequestTarget::parse("https://github.com/Octo/Demo/pull/5").url(),
            "https://github.com/Octo/Demo/pull/5");
}

TEST(GitHubPullRequestTargetTest, AddressesFollowTheHostSetting) {
  setGitHubHost("ghe.example.com");
  std::optional<GitHubPullRequestTarget> enterprise =
      parsed("https://GHE.example.com/octo/demo/pull/4");
  std::optional<GitHubPullRequestTarget> publicHost = parsed("https://github.com/octo/demo/pull/4");
  std::optional<GitHubPullRequestTarget> shortForm = parsed("octo/demo#4");
  setGitHubHost(std::string(defaultGitHubHost));
  ASSERT_TRUE(enterprise);
  EXPECT_FALSE(publicHost);
  ASSERT_TRUE(shortForm);
  setGitHubHost("ghe.example.com");
  const std::string url = shortForm->url();
  setGitHubHost(std::string(defaultGitHubHost));
  EXPECT_EQ(url, "https://ghe.example.com/octo/demo/pull/4");
}
