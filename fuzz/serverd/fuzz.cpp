// kt-serverd's answers once opened: the validated configuration walk (node list, server
// address, references, sections, agent setting) and the image catalogue of image/all.
// The first byte picks --debug; the rest is the answer text.
#include <cstdlib>

#include "front/state.hpp"
#include "fuzz.hpp"
#include "images/selection.hpp"
#include "kt/host/utilities.hpp"
#include "kt/link/munge.hpp"
#include "server/client_lite.hpp"
#include "server/server_api.hpp"
#include "server/server_config.hpp"

using kt::Json;

namespace {

void walk_configuration(const kt::upgrade::ServerLink& link, const Json& config,
                        const std::filesystem::path& conf) {
  // Exited thrown inside the node-list walk is caught here, so the agent, address and URL calls
  // below still run on inputs that make get_node_list end early.
  try {
    const kt::fuzz::ExitCatcher stops;
    for (const auto& [name, host] : kt::upgrade::get_node_list(link, config)) {
      // Every node the list yields must carry a non-empty host; abort reports the break to the
      // fuzzer.
      if (host.empty()) abort();
    }
  } catch (const kt::fuzz::Exited&) {
  }
  (void)kt::upgrade::get_ssh_agent(link, config);
  (void)kt::upgrade::server_node_address(config);
  (void)kt::upgrade::cluster_server_url(conf, config);
  // The callback answers every call with an empty Json, so get_segment can only draw on the
  // configuration given here.
  const kt::upgrade::KTClientLite lite(config, [](std::string_view, const Json&) { return Json(); });
  if (!config.is_object()) return;
  for (const auto& [collection, sections] : config.items()) {
    if (!sections.is_object()) continue;
    for (const auto& [name, section] : sections.items()) {
      // Each section met by iterating must be found again, equal, both by find_section and by the
      // lite client's get_segment.
      const Json* found = kt::upgrade::find_section(config, collection, name);
      if (!found || *found != section) abort();
      if (lite.get_segment(collection, name) != section) abort();
      if (!section.is_object()) continue;
      // Only values inside object sections are resolved; results are dropped, so these calls just
      // must not crash.
      for (const auto& [key, value] : section.items()) (void)kt::upgrade::resolve_reference(value);
    }
  }
}

void image_catalogue(const Json& answer) {
  if (!answer.is_object()) return;
  const auto images = answer.find("images");
  const auto names = answer.find("names");
  // Both "images" and "names" must be objects before a catalogue is built.
  if (images == answer.end() || !images->is_object()) return;
  if (names == answer.end() || !names->is_object()) return;
  const kt::upgrade::ImageCatalogue catalogue{*images, *names};
  (void)kt::upgrade::provisioner_choices(catalogue);
  (void)kt::upgrade::choose_provisioner_images(
      catalogue, [](std::string_view, const std::vector<std::string>& choices) {
        // The chooser accepts every offered choice unchanged.
        return std::optional<std::vector<std::string>>(choices);
      });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kt::fuzz::silence_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so the scratch folder and its "port: 8080" file are made once per process, not once
  // per input.
  static const kt::fuzz::ScratchDir scratch;
  static const std::filesystem::path conf = [] {
    const auto path = scratch.path() / "kt-serverd.conf";
    kt::fuzz::write_file(path, "port: 8080\n");
    return path;
  }();
  // Empty input stops here, since data[0] is read below.
  if (size == 0) return 0;
  const auto text = kt::fuzz::text_of(data + 1, size - 1);
  // A body that is no envelope comes back as it is.
  if (!text.starts_with("MUNGE")) {
    const auto opened = kt::unmunge(text);
    // Text not starting with "MUNGE" must unmunge without failure to itself.
    if (opened.failed || opened.value != text) abort();
  }
  const auto answer = kt::decode(text);
  if (!answer) return 0;
  kt::upgrade::Args args;
  args.json = true;
  // Only the lowest bit counts: 0x03 turns debug on, 0x02 leaves it off.
  args.debug = data[0] & 1;
  const std::string url = "localhost:1";
  const kt::upgrade::ServerLink link(args, url);
  // {"validated": {...}} walks the inner object; any other answer, object or not, is walked whole.
  const auto validated = answer->is_object() ? answer->find("validated") : answer->end();
  walk_configuration(link, validated != answer->end() ? *validated : *answer, conf);
  image_catalogue(*answer);
  return 0;
}
