/*
 * Turns command-line options into image selections. Cloner images become all, none, or an expanded
 * host list. Provisioner images become all, a comma-split list, or an interactive pick. The pick
 * builds choice texts from the catalogue's names map and live branches, asks the prompt, and maps
 * the chosen texts back to identifiers.
 */
#include "images/selection.hpp"

#include <stdexcept>

#include "kt/host/hostlist.hpp"

namespace kt::upgrade {

namespace {

constexpr std::string_view kPromptTitle = "Select Provisioner images you want to upgrade";

std::vector<std::string> split_at_commas(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // Example: "a,,b" gives a, an empty piece and b, and an empty text gives one empty piece. Pieces
  // are not trimmed.
  for (std::size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
    pieces.push_back(text.substr(start, comma - start));
  pieces.push_back(text.substr(start));
  return pieces;
}

// The live branch record of an image, or null when the image cannot be offered.
const Json* live_branch(const Json& images, const Json& identifier) {
  if (!identifier.is_string() || !images.is_object()) return nullptr;
  const auto image = images.find(identifier.get<std::string>());
  if (image == images.end() || !image->is_object()) return nullptr;
  const auto live = image->find("live");
  const auto branches = image->find("branches");
  if (live == image->end() || !live->is_string()) return nullptr;
  if (branches == image->end() || !branches->is_object()) return nullptr;
  // An image is offered only when its live member names an existing key of its branches object.
  const auto branch = branches->find(live->get<std::string>());
  return branch == branches->end() ? nullptr : &*branch;
}

std::string version_text(const Json& branch) {
  const auto version = branch.is_object() ? branch.find("kt_version") : branch.end();
  // A missing or null kt_version shows as <unknown>, and a non-text one as its JSON.
  if (!branch.is_object() || version == branch.end() || version->is_null()) return "<unknown>";
  return version->is_string() ? version->get<std::string>() : version->dump();
}

}  // namespace

Result<ClonerSelection> cloner_selection(const Args& args) {
  if (args.all_cloner_images) return Result<ClonerSelection>::ok(true);
  if (!args.cloner_images) return Result<ClonerSelection>::ok(false);
  try {
    // Exceptions from expand_hostlist become a failed result carrying their message.
    return Result<ClonerSelection>::ok(expand_hostlist(*args.cloner_images));
  } catch (const std::exception& error) {
    return Result<ClonerSelection>::fail(error.what());
  }
}

std::map<std::string, std::string> provisioner_choices(const ImageCatalogue& catalogue) {
  std::map<std::string, std::string> choices;
  if (!catalogue.names.is_object()) return choices;
  for (const auto& [name, identifier] : catalogue.names.items()) {
    const Json* branch = live_branch(catalogue.images, identifier);
    if (branch == nullptr) continue;
    // identifier is known to be text here, because live_branch returns null otherwise.
    choices.insert_or_assign(name + " | " + version_text(*branch), identifier.get<std::string>());
  }
  return choices;
}

ImageSelection choose_provisioner_images(const ImageCatalogue& catalogue,
                                         const CheckboxPrompt& prompt) {
  const auto choices = provisioner_choices(catalogue);
  std::vector<std::string> texts;
  texts.reserve(choices.size());
  for (const auto& [text, identifier] : choices) texts.push_back(text);
  const auto chosen = prompt(kPromptTitle, texts);
  // Cancelling gives no value, which differs from an empty list when nothing is ticked.
  if (!chosen) return std::monostate{};
  std::vector<std::string> identifiers;
  for (const auto& text : *chosen) {
    // Texts that the prompt returns but that are not among the choices are dropped.
    if (const auto found = choices.find(text); found != choices.end())
      identifiers.push_back(found->second);
  }
  return identifiers;
}

ImageSelection provisioner_selection(const Args& args, const std::function<ImageCatalogue()>& fetch,
                                     const CheckboxPrompt& prompt) {
  // The options are checked in this order, so --all-images wins over --images, which wins over
  // --select-images. fetch is called only for the interactive pick.
  if (args.all_images) return true;
  if (args.images) return split_at_commas(*args.images);
  if (args.select_images) return choose_provisioner_images(fetch(), prompt);
  return std::monostate{};
}

}  // namespace kt::upgrade
