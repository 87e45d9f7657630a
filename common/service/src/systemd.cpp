/*
 * Drives systemd through its manager object on the system bus. When a chroot directory is set, it
 * runs systemctl inside that root instead. Each host-mode operation goes through connect, which
 * calls the virtual open, makes one or two method calls on the manager interface, decodes the
 * reply with dbus::Reader and closes what it opened. KTSystemdUnit overrides open to also load its
 * unit and build a Properties interface on the unit's object, so each property getter costs one
 * connection, one LoadUnit and one Get. Separate helpers run commands: shell_execute for command
 * strings, and execute with eprint for the chroot and boot-state checks.
 */
#include "kt/service/systemd.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <thread>
#include <utility>

#include "kt/host/process.hpp"
#include "kt/host/shlex.hpp"
#include "kt/host/utilities.hpp"

namespace kt {
namespace {

const std::string kService = "org.freedesktop.systemd1";
const std::string kManagerPath = "/org/freedesktop/systemd1";
const std::string kManagerInterface = "org.freedesktop.systemd1.Manager";
const std::string kPropertiesInterface = "org.freedesktop.DBus.Properties";
const std::string kUnitInterface = "org.freedesktop.systemd1.Unit";
const std::string kServiceInterface = "org.freedesktop.systemd1.Service";

// Applies the suffix rule to each name in order; duplicates are kept.
std::vector<std::string> resolve_all(const std::vector<std::string>& names) {
  std::vector<std::string> resolved;
  resolved.reserve(names.size());
  for (const auto& name : names) resolved.push_back(KTSystemd::_resolve_unit_name(name));
  return resolved;
}

// a(sss): the change list of EnableUnitFiles and DisableUnitFiles.
std::vector<UnitFileChange> read_changes(dbus::Reader& reader) {
  std::vector<UnitFileChange> changes;
  // enter moves the caller's reader past the whole array, so later reads on it see whatever
  // follows.
  auto array = reader.enter();
  while (!array.at_end()) {
    // Each element is an (sss) struct. Entering it advances the array reader to the next element,
    // which ends the loop.
    auto entry = array.enter();
    UnitFileChange change;
    change.type = entry.read_string();
    change.filename = entry.read_string();
    change.destination = entry.read_string();
    changes.push_back(std::move(change));
  }
  return changes;
}

// For example, "degraded\n" gives "degraded"; empty or all-whitespace text gives "".
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// Both states count as the end of start-up; any other word, including an empty one, does not.
bool finished_booting(std::string_view state) { return state == "running" || state == "degraded"; }

// The error output of a command, or its standard output when the error output is empty.
std::string failure_text(const ExecResult& result) {
  // A present but empty error output counts as absent.
  if (result.err && !result.err->empty()) return *result.err;
  return result.out.value_or("");
}

// Reads both pipes to their end, together so that neither can fill up, then reaps the child.
int collect_outputs(SpawnedChild& child, std::string& out, std::string& err) {
  std::array<std::pair<UniqueFd*, std::string*>, 2> streams{
      {{&child.stdout_fd, &out}, {&child.stderr_fd, &err}}};
  // A stream leaves the poll set once its fd is reset, and the loop ends only when both are gone.
  // This keeps the child from blocking on one full pipe while the other is being read.
  while (child.stdout_fd || child.stderr_fd) {
    std::vector<pollfd> fds;
    for (auto& [fd, text] : streams)
      if (*fd) fds.push_back(pollfd{fd->get(), POLLIN, 0});
    // Blocks with no time limit until at least one fd is readable or hung up.
    wait_fds_blocking(fds, std::nullopt);
    for (const auto& ready : fds) {
      if (ready.revents == 0) continue;
      for (auto& [fd, text] : streams) {
        if (!*fd || fd->get() != ready.fd) continue;
        std::array<char, 65536> buffer;
        // Reads at most 64 KiB per wake-up, so a larger output takes several passes of the outer
        // loop.
        const ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
        // End of file or a real error closes the stream; EINTR keeps the fd open so the next pass
        // retries it.
        if (n > 0)
          text->append(buffer.data(), static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
          fd->reset();
      }
    }
  }
  // The child is reaped only after both pipes close, so the exit status is read after all of its
  // output.
  return child.process.wait();
}

}  // namespace

// ---- KTSystemd ----------------------------------------------------------------------------

KTSystemd::KTSystemd(std::optional<std::filesystem::path> chroot) {
  // An empty path leaves chroot_ unset, so KTSystemd(std::filesystem::path{}) runs in host mode.
  if (chroot && !chroot->empty()) chroot_ = std::move(chroot);
}

KTSystemd::~KTSystemd() = default;

void KTSystemd::open() {
  // Chroot mode never connects, and opened_ stays false there; a second open while already open
  // does nothing.
  if (opened_ || !host_mode()) return;
  // Built in dependency order, because the proxy and the interface keep pointers to the
  // connection.
  bus_.emplace(dbus::Connection::system());
  manager_proxy_.emplace(*bus_, kService, dbus::ObjectPath{kManagerPath});
  manager_.emplace(manager_proxy_->interface(kManagerInterface));
  opened_ = true;
}

void KTSystemd::close() {
  if (!opened_ || !host_mode()) return;
  // Torn down in reverse, so nothing holding a pointer to the connection outlives it.
  manager_.reset();
  manager_proxy_.reset();
  bus_.reset();
  opened_ = false;
}

dbus::Connection& KTSystemd::bus() {
  // Reached when the connection is used outside connect, or in chroot mode.
  if (!bus_) throw DBusError("org.freedesktop.DBus.Error.Disconnected", "Not connected to systemd");
  return *bus_;
}

const dbus::Interface& KTSystemd::manager() const {
  if (!manager_)
    throw DBusError("org.freedesktop.DBus.Error.Disconnected", "Not connected to systemd");
  return *manager_;
}

std::string KTSystemd::_resolve_unit_name(std::string_view name) {
  if (name.find('.') != std::string_view::npos) return std::string(name);
  return std::string(name) + ".service";
}

std::optional<std::string> KTSystemd::job(std::string_view method, std::string_view unit_name,
                                          std::string_view scope) {
  // Checked before connect, so chroot mode neither sends nor opens anything.
  if (!host_mode()) return std::nullopt;
  const auto name = _resolve_unit_name(unit_name);
  return connect([&] {
    // scope goes out as the job mode string. The reply is a temporary that lives to the end of
    // this expression, long enough for the reader to copy out the job path.
    return manager().call(std::string(method), name, std::string(scope)).reader().read_path().value;
  });
}

std::optional<std::string> KTSystemd::start(std::string_view unit_name, std::string_view scope) {
  return job("StartUnit", unit_name, scope);
}
std::optional<std::string> KTSystemd::stop(std::string_view unit_name, std::string_view scope) {
  return job("StopUnit", unit_name, scope);
}
std::optional<std::string> KTSystemd::restart(std::string_view unit_name, std::string_view scope) {
  return job("RestartUnit", unit_name, scope);
}
std::optional<std::string> KTSystemd::reload(std::string_view unit_name, std::string_view scope) {
  return job("ReloadUnit", unit_name, scope);
}

void KTSystemd::reset_failed(std::string_view unit_name) {
  if (!host_mode()) return;
  const auto name = _resolve_unit_name(unit_name);
  connect([&] { manager().call("ResetFailedUnit", name); });
}

std::string KTSystemd::status(std::string_view unit_name) {
  // A fresh KTSystemdUnit has no chroot, so this ignores this object's chroot and asks the host.
  return KTSystemdUnit(unit_name).status();
}

void KTSystemd::run_in_chroot(std::string_view verb,
                              const std::vector<std::string>& unit_names) const {
  for (const auto& unit : unit_names) {
    // Runs as an argument vector, one process per unit. A failing unit is reported and the loop
    // moves on, so nothing is thrown for it.
    const auto result = execute(std::vector<std::string>{"chroot", chroot_->string(), "systemctl",
                                                         std::string(verb), unit});
    if (result.error) eprint(fmt::format("[{}] {}", unit, failure_text(result)));
  }
}

std::optional<UnitFileEnableResult> KTSystemd::enable(const std::vector<std::string>& unit_names,
                                                      bool runtime, bool replace) {
  const auto names = resolve_all(unit_names);
  if (!host_mode()) {
    run_in_chroot("enable", names);
    return std::nullopt;
  }
  return connect([&] {
    // The arguments go out as a string array and two booleans, in this order.
    auto reply = manager().call("EnableUnitFiles", names, runtime, replace);
    auto reader = reply.reader();
    UnitFileEnableResult result;
    // The reply is a boolean followed by the change array. Reading in this order matters, because
    // the Reader checks each type.
    result.carries_install_info = reader.read_bool();
    result.changes = read_changes(reader);
    // Sent only after EnableUnitFiles has answered, so the manager re-reads unit files after the
    // change; it is never sent if that call threw.
    manager().call("Reload");
    return result;
  });
}

std::optional<UnitFileEnableResult> KTSystemd::enable(std::string_view unit_name, bool runtime,
                                                      bool replace) {
  return enable(std::vector<std::string>{std::string(unit_name)}, runtime, replace);
}

std::optional<std::vector<UnitFileChange>> KTSystemd::disable(
    const std::vector<std::string>& unit_names, bool runtime, bool /*replace*/) {
  const auto names = resolve_all(unit_names);
  if (!host_mode()) {
    run_in_chroot("disable", names);
    return std::nullopt;
  }
  return connect([&] {
    // Only the names and runtime are sent; the reply is the change array alone.
    auto reply = manager().call("DisableUnitFiles", names, runtime);
    auto reader = reply.reader();
    auto changes = read_changes(reader);
    manager().call("Reload");
    return changes;
  });
}

std::optional<std::vector<UnitFileChange>> KTSystemd::disable(std::string_view unit_name,
                                                              bool runtime, bool replace) {
  return disable(std::vector<std::string>{std::string(unit_name)}, runtime, replace);
}

void KTSystemd::reload_systemd() {
  if (!host_mode()) return;
  connect([&] { manager().call("Reload"); });
}

Result<bool> KTSystemd::booted() {
  // The state word is read even when the command reports an error. For example, "degraded" with an
  // error gives ok(true), "starting" with an error gives a failure carrying the command's text,
  // and "running" without an error gives ok(true).
  const auto result = execute(std::vector<std::string>{"systemctl", "is-system-running"});
  const auto state = trimmed(result.out.value_or(""));
  if (!result.error) return Result<bool>::ok(finished_booting(state));
  if (finished_booting(state)) return Result<bool>::ok(true);
  return Result<bool>::fail(failure_text(result));
}

std::map<std::string, std::string> KTSystemd::list_units() {
  if (!host_mode()) return {};
  return connect([&] {
    std::map<std::string, std::string> units;
    // The reply is an array of (ssssssouso) structs, one per loaded unit.
    auto reply = manager().call("ListUnits");
    auto reader = reply.reader();
    auto array = reader.enter();
    while (!array.at_end()) {
      auto unit = array.enter();  // (ssssssouso)
      auto name = unit.read_string();
      unit.read_string();  // description
      unit.read_string();  // load state
      // The fourth string is the active state. The rest of the struct stays unread, because the
      // array reader already moved past it. A repeated name keeps the last value.
      units[std::move(name)] = unit.read_string();
    }
    return units;
  });
}

// ---- shell_execute ------------------------------------------------------------------------

CompletedCommand shell_execute(std::string_view cmd, const ShellExecuteOptions& options) {
  CompletedCommand record;
  // The split words serve both as the child's argv and as the recorded args.
  record.args = split_words(cmd);
  auto started = spawn_child(SpawnRequest{record.args, options.env, false});
  // Only a failure to start throws; whatever the child does after starting ends up in the record.
  if (auto* failure = std::get_if<StartFailure>(&started)) throw std::runtime_error(failure->line);
  record.returncode =
      collect_outputs(std::get<SpawnedChild>(started), record.stdout_bytes, record.stderr_bytes);
  return record;
}

// ---- KTSystemdUnit ------------------------------------------------------------------------

KTSystemdUnit::KTSystemdUnit(std::string_view unit_name)
    : unit_name_(_resolve_unit_name(unit_name)) {}

void KTSystemdUnit::open() {
  // Since connect skips close when already open, an open unit reuses its loaded object across
  // calls.
  if (is_opened()) return;
  KTSystemd::open();
  try {
    // LoadUnit answers the unit's object path, loading the unit on request, even for names with no
    // unit file.
    unit_path_ = manager().call("LoadUnit", unit_name_).reader().read_path();
    unit_proxy_.emplace(bus(), kService, *unit_path_);
    properties_.emplace(unit_proxy_->interface(kPropertiesInterface));
  } catch (...) {
    close();
    throw;
  }
}

void KTSystemdUnit::close() {
  // The unit members go first, because they hold pointers into the connection that the base close
  // drops.
  properties_.reset();
  unit_proxy_.reset();
  unit_path_.reset();
  KTSystemd::close();
}

template <class Read>
auto KTSystemdUnit::get_property(const std::string& interface, const std::string& property,
                                 Read read) {
  return connect([&] {
    // Properties.Get(interface, property) answers one variant. properties_ exists at this point
    // because connect ran the overriding open first.
    auto reply = properties_->call("Get", interface, property);
    auto reader = reply.reader();
    auto value = reader.enter();  // the variant
    return read(value);
  });
}

std::string KTSystemdUnit::status() {
  return get_property(kUnitInterface, "ActiveState",
                      [](dbus::Reader& v) { return v.read_string(); });
}

std::int64_t KTSystemdUnit::start_timestamp() {
  const auto microseconds = get_property(kServiceInterface, "ExecMainStartTimestamp",
                                         [](dbus::Reader& v) { return v.read_uint64(); });
  // Converts microseconds to whole seconds by truncation: 2500000 gives 2.
  return static_cast<std::int64_t>(microseconds / 1000000);
}

std::string KTSystemdUnit::path() {
  return get_property(kUnitInterface, "FragmentPath",
                      [](dbus::Reader& v) { return v.read_string(); });
}

std::string KTSystemdUnit::user() {
  return get_property(kServiceInterface, "User", [](dbus::Reader& v) { return v.read_string(); });
}

std::string KTSystemdUnit::load_state() {
  return get_property(kUnitInterface, "LoadState", [](dbus::Reader& v) { return v.read_string(); });
}

bool KTSystemdUnit::loaded() { return load_state() == "loaded"; }

std::string KTSystemdUnit::state() {
  auto value = get_property(kUnitInterface, "UnitFileState",
                            [](dbus::Reader& v) { return v.read_string(); });
  // A substring match, so "enabled-runtime" folds to "enabled", while "static" or "masked" pass
  // through unchanged.
  if (value.find("enabled") != std::string::npos) return "enabled";
  return value;
}

bool KTSystemdUnit::enabled() { return state() == "enabled"; }
bool KTSystemdUnit::disabled() { return state() == "disabled"; }

std::optional<std::string> KTSystemdUnit::start(std::string_view scope) {
  return KTSystemd::start(unit_name_, scope);
}
std::optional<std::string> KTSystemdUnit::stop(std::string_view scope) {
  return KTSystemd::stop(unit_name_, scope);
}
std::optional<std::string> KTSystemdUnit::restart(std::string_view scope) {
  return KTSystemd::restart(unit_name_, scope);
}
std::optional<std::string> KTSystemdUnit::reload(std::string_view scope) {
  return KTSystemd::reload(unit_name_, scope);
}
void KTSystemdUnit::reset_failed() { KTSystemd::reset_failed(unit_name_); }

std::optional<UnitFileEnableResult> KTSystemdUnit::enable(bool runtime, bool replace) {
  return KTSystemd::enable(unit_name_, runtime, replace);
}

std::optional<std::vector<UnitFileChange>> KTSystemdUnit::disable(bool runtime, bool /*replace*/) {
  // Only runtime is forwarded; the base disable would ignore replace anyway.
  return KTSystemd::disable(unit_name_, runtime);
}

CompletedCommand KTSystemdUnit::getlog(std::optional<std::int64_t> timestamp) {
  // Zero and no value both fall back to the last main-process start. For example, no timestamp
  // with a start at 42 s gives --since=@42.
  const std::int64_t since = timestamp && *timestamp != 0 ? *timestamp : start_timestamp();
  // shell_join quotes the words and shell_execute splits them again, so each word stays one
  // argument.
  return shell_execute(
      shell_join({"journalctl", "--unit=" + unit_name_, fmt::format("--since=@{}", since)}));
}

void wait_for_job(const std::string& job) {
  // Uses a connection of its own, independent of any KTSystemd, closed when this returns.
  auto bus = dbus::Connection::system();
  const dbus::Interface properties(bus, "org.freedesktop.systemd1", dbus::ObjectPath{job},
                                   "org.freedesktop.DBus.Properties");
  for (;;) {
    try {
      // Any DBusError ends the wait, the job's object being gone included; a successful Get means
      // the job object still exists.
      properties.call("Get", "org.freedesktop.systemd1.Job", "State");
    } catch (const DBusError&) {
      return;
    }
    // Polls every 100 ms with no upper limit on the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace kt
