// kt-provision and kt-image answers, and the "upgrade-image" lines: both image steps, dry
// run and upgrade, with every command answered from the input. The first byte picks options;
// the rest holds the answers one after another, cut at lines "@@", and an answer that begins
// with "!" is a failed command.
#include <cstdlib>

#include "front/state.hpp"
#include "fuzz.hpp"
#include "images/images.hpp"

using kt::Json;

namespace {

class Answers {
 public:
  explicit Answers(std::string_view text) {
    for (;;) {
      const auto cut = text.find("\n@@\n");
      answers_.emplace_back(text.substr(0, cut));
      if (cut == std::string_view::npos) break;
      text.remove_prefix(cut + 4);
    }
  }
  kt::Result<std::string> next() {
    const std::string& answer = answers_[at_++ % answers_.size()];
    if (answer.starts_with('!')) return kt::Result<std::string>::fail(answer.substr(1));
    return kt::Result<std::string>::ok(answer);
  }

 private:
  std::vector<std::string> answers_;
  std::size_t at_ = 0;
};

}  // namespace

// The install root: kt-serverd.conf with the daemon's port, so the server URL resolves.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static const kt::fuzz::ScratchDir root;
  std::filesystem::create_directories(root.path() / "etc/kestrune");
  kt::fuzz::write_file(root.path() / "etc/kestrune/kt-serverd.conf", "port: 8080\n");
  setenv("KT_ROOT", root.path().c_str(), 1);
  kt::fuzz::silence_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t options = data[0];
  Answers answers(kt::fuzz::text_of(data + 1, size - 1));
  const kt::upgrade::CommandRunner runner = [&](const std::vector<std::string>&,
                                                const kt::upgrade::OptText&) {
    return answers.next();
  };

  kt::upgrade::ServerState state;
  state.args.json = true;
  state.args.yes = true;
  state.args.debug = options & 1;
  state.args.force = options & 2;
  if (options & 4) state.args.cloner_images = "img1,img2";
  state.args.all_cloner_images = !(options & 4);
  state.url = "localhost:8080";
  state.tool = "/usr/libexec/kestrune/tools/el8/x86_64/kt-upgrade";
  state.images = true;
  state.cloner = true;
  state.packages = std::make_shared<kt::upgrade::Packages>(kt::upgrade::Packages::object());
  static const Json config = Json::parse(R"({
      "config": {"global": {"kt-serverd-node": "node.head"}},
      "node": {"head": {"default_ethernet": "eth0", "ethernet": {"eth0": {"ipaddress": "10.0.0.1"}}}}
  })");
  Json report = {{"_meta", Json::object()}};
  try {
    const kt::fuzz::ExitCatcher stops;
    // The dry run fills the report the upgrade phase then works from.
    for (const bool dry_run : {true, false}) {
      if (!dry_run && (options & 8)) break;
      if (options & 16) {
        (void)kt::upgrade::pivot_to_cloner_images(state, config, report, "2.24.05-12", dry_run, runner);
      } else {
        (void)kt::upgrade::pivot_to_images(state, config, report, "2.24.05-12", dry_run, runner);
      }
    }
    (void)kt::upgrade::read_cloner_results(state, answers.next().value, "2.24.05-12", report);
  } catch (const kt::fuzz::Exited&) {
  }
  return 0;
}
