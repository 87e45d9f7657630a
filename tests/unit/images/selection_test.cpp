// Which Cloner and Provisioner images a run concerns.
#include "images/selection.hpp"

#include <gtest/gtest.h>

namespace kt::upgrade {
namespace {

using Names = std::vector<std::string>;

// A catalogue as kt-serverd's image/all gives it.
ImageCatalogue catalogue() {
  ImageCatalogue c;
  c.images = Json::parse(R"({
    "id-compute": {"live": "main", "branches": {"main": {"kt_version": "2.24.05-12"},
                                                "old": {"kt_version": "2.23.01-1"}}},
    "id-gpu": {"live": "main", "branches": {"main": {}}},
    "id-nolive": {"branches": {"main": {"kt_version": "2.24.05-12"}}},
    "id-nobranch": {"live": "trunk", "branches": {"main": {"kt_version": "2.24.05-12"}}},
    "id-ancient": {"live": "main", "branches": {"main": {"kt_version": "1.20.01-1"}}}
  })");
  c.names = Json::parse(R"({
    "zeta": "id-ancient", "compute": "id-compute", "gpu": "id-gpu", "broken": "id-nolive",
    "half": "id-nobranch", "ghost": "id-missing"
  })");
  return c;
}

struct Prompted {
  std::string title;
  Names choices;
};

// A prompt that records what it was shown and answers with `answer`.
CheckboxPrompt answering(std::optional<Names> answer, Prompted& seen) {
  return [answer, &seen](std::string_view title, const Names& choices) {
    seen = {std::string(title), choices};
    return answer;
  };
}

TEST(ClonerSelection, AllListOrNone) {
  Args all;
  all.all_cloner_images = true;
  EXPECT_EQ(cloner_selection(all).value, ClonerSelection(true));

  Args list;
  list.cloner_images = "img[1-3],base";
  const auto expanded = cloner_selection(list);
  ASSERT_FALSE(expanded.failed) << expanded.error;
  EXPECT_EQ(expanded.value, ClonerSelection(Names{"img1", "img2", "img3", "base"}));

  EXPECT_EQ(cloner_selection(Args{}).value, ClonerSelection(false));
}

TEST(ClonerSelection, MalformedListFailsWithTheReason) {
  Args args;
  args.cloner_images = "img[3-1]";
  const auto result = cloner_selection(args);
  EXPECT_TRUE(result.failed);
  EXPECT_NE(result.error.find("img[3-1]"), std::string::npos) << result.error;
}

TEST(ProvisionerSelection, AllOrGivenNamesWithoutAsking) {
  const auto never = [](std::string_view, const Names&) -> std::optional<Names> {
    ADD_FAILURE() << "prompted";
    return std::nullopt;
  };
  const auto no_fetch = []() -> ImageCatalogue {
    ADD_FAILURE() << "fetched";
    return {};
  };
  struct Case {
    Args args;
    ImageSelection expected;
  };
  Args all;
  all.all_images = true;
  Args split;
  split.images = "a,,b";
  Args trailing;
  trailing.images = " a ,";
  Args none;
  for (const auto& c : std::vector<Case>{{all, true},
                                         {split, Names{"a", "", "b"}},
                                         {trailing, Names{" a ", ""}},
                                         {none, std::monostate{}}})
    EXPECT_EQ(provisioner_selection(c.args, no_fetch, never), c.expected);
}

TEST(ProvisionerSelection, OffersImagesWithALiveBranchSorted) {
  Prompted seen;
  Args args;
  args.select_images = true;
  provisioner_selection(
      args, [] { return catalogue(); }, answering(Names{}, seen));
  EXPECT_EQ(seen.title, "Select Provisioner images you want to upgrade");
  EXPECT_EQ(seen.choices, (Names{"compute | 2.24.05-12", "gpu | <unknown>", "zeta | 1.20.01-1"}));
}

TEST(ProvisionerSelection, GivesIdentifiersInThePromptsOrder) {
  Prompted seen;
  Args args;
  args.select_images = true;
  const auto chosen = provisioner_selection(
      args, [] { return catalogue(); },
      answering(Names{"zeta | 1.20.01-1", "compute | 2.24.05-12"}, seen));
  EXPECT_EQ(chosen, ImageSelection(Names{"id-ancient", "id-compute"}));
}

TEST(ProvisionerSelection, NothingChosenIsAnEmptyListCancelledIsNone) {
  Prompted seen;
  EXPECT_EQ(choose_provisioner_images(catalogue(), answering(Names{}, seen)),
            ImageSelection(Names{}));
  EXPECT_EQ(choose_provisioner_images(catalogue(), answering(std::nullopt, seen)),
            ImageSelection(std::monostate{}));
}

TEST(ProvisionerSelection, MalformedRecordsAreNotOffered) {
  ImageCatalogue odd;
  odd.images = Json::parse(R"({
    "a": "not a record", "b": {"live": 7, "branches": {"7": {}}},
    "c": {"live": "x", "branches": ["x"]}, "d": {"live": "x", "branches": {"x": {"kt_version": 5}}}
  })");
  odd.names = Json::parse(R"({"a": "a", "b": "b", "c": "c", "d": "d", "e": ["d"]})");
  EXPECT_EQ(provisioner_choices(odd), (std::map<std::string, std::string>{{"d | 5", "d"}}));
  EXPECT_TRUE(provisioner_choices(ImageCatalogue{Json::array(), Json::array()}).empty());
}

}  // namespace
}  // namespace kt::upgrade
