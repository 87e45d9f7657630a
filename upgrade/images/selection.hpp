#pragma once
// Which Cloner and Provisioner images a server run concerns.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "front/cli.hpp"
#include "kt/host/result.hpp"
#include "server/server_api.hpp"
#include "front/state.hpp"

namespace kt::upgrade {

// true with --all-cloner-images; the expanded host list of --cloner-images when it has a
// value; otherwise false. Fails with the reason when the host list is malformed.
Result<ClonerSelection> cloner_selection(const Args& args);

// Choice text ("{name} | {kt_version}") -> image identifier, for every image of the
// catalogue whose live branch is known; iterating gives the texts in ascending order.
std::map<std::string, std::string> provisioner_choices(const ImageCatalogue& catalogue);

// Shows the choices under a title and gives the chosen texts, or no answer when cancelled.
using CheckboxPrompt = std::function<std::optional<std::vector<std::string>>(
    std::string_view title, const std::vector<std::string>& choices)>;

// The identifiers of the chosen images, in the order the prompt gives them; no value when
// the prompt was cancelled.
ImageSelection choose_provisioner_images(const ImageCatalogue& catalogue,
                                         const CheckboxPrompt& prompt);

// true with --all-images; the --images value split at every comma (pieces as they are);
// with --select-images the interactive choice from the catalogue `fetch` gives; otherwise
// no value.
ImageSelection provisioner_selection(const Args& args, const std::function<ImageCatalogue()>& fetch,
                                     const CheckboxPrompt& prompt);

}  // namespace kt::upgrade
