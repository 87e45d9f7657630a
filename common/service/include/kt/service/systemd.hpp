#pragma once
// systemd control: the manager's D-Bus API on the system bus for starting, stopping and
// enabling units and reading their properties, plus chroot mode for image roots, where
// unit files are enabled with `chroot DIR systemctl` and runtime operations do nothing.
// D-Bus failures reach the caller as kt::DBusError (name and text of the D-Bus error).
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kt/service/dbus.hpp"
#include "kt/host/result.hpp"

namespace kt {

// One entry of the change list that EnableUnitFiles and DisableUnitFiles return.
struct UnitFileChange {
  std::string type;  // "symlink", "unlink"...
  std::string filename;
  std::string destination;
  friend bool operator==(const UnitFileChange&, const UnitFileChange&) = default;
};

// What EnableUnitFiles returns.
struct UnitFileEnableResult {
  bool carries_install_info = false;
  std::vector<UnitFileChange> changes;
};

class KTSystemd {
 public:
  // No chroot directory (or an empty one): the host's own systemd.
  explicit KTSystemd(std::optional<std::filesystem::path> chroot = std::nullopt);
  KTSystemd(const KTSystemd&) = delete;
  KTSystemd& operator=(const KTSystemd&) = delete;
  virtual ~KTSystemd();

  virtual void open();
  virtual void close();

  // Runs `operation` on an open connection: opens (unless open already), runs, and closes
  // again what it opened, also when the operation throws.
  template <class Operation>
  decltype(auto) connect(Operation&& operation) {
    const bool opened_here = !opened_;
    open();
    Closer closer{*this, opened_here};
    return operation();
  }

  // ".service" appended to a name without a ".".
  static std::string _resolve_unit_name(std::string_view name);

  // The job path; no value in chroot mode, where nothing is sent.
  std::optional<std::string> start(std::string_view unit_name, std::string_view scope = "replace");
  std::optional<std::string> stop(std::string_view unit_name, std::string_view scope = "replace");
  std::optional<std::string> restart(std::string_view unit_name,
                                     std::string_view scope = "replace");
  std::optional<std::string> reload(std::string_view unit_name, std::string_view scope = "replace");
  void reset_failed(std::string_view unit_name);
  // The unit's "ActiveState", always from the host's systemd.
  std::string status(std::string_view unit_name);

  // Host mode: EnableUnitFiles then Reload, giving what EnableUnitFiles returned. Chroot
  // mode: `chroot DIR systemctl enable UNIT` per unit, failures written to standard error
  // as "[UNIT] error"; no value.
  std::optional<UnitFileEnableResult> enable(const std::vector<std::string>& unit_names,
                                             bool runtime = false, bool replace = true);
  std::optional<UnitFileEnableResult> enable(std::string_view unit_name, bool runtime = false,
                                             bool replace = true);
  // As enable, with DisableUnitFiles; `replace` plays no part.
  std::optional<std::vector<UnitFileChange>> disable(const std::vector<std::string>& unit_names,
                                                     bool runtime = false, bool replace = true);
  std::optional<std::vector<UnitFileChange>> disable(std::string_view unit_name,
                                                     bool runtime = false, bool replace = true);

  // The manager's Reload(); nothing in chroot mode, where no manager belongs to the root.
  void reload_systemd();
  // (false, true) once the host has finished booting, degraded or not; (true, text) for any
  // other state or a failure. Never throws.
  Result<bool> booted();
  // Unit name to active state of every loaded unit; empty in chroot mode.
  std::map<std::string, std::string> list_units();

  const std::optional<std::filesystem::path>& chroot() const { return chroot_; }

 protected:
  bool is_opened() const { return opened_; }
  void set_opened(bool opened) { opened_ = opened; }
  dbus::Connection& bus();
  const dbus::Interface& manager() const;

 private:
  struct Closer {
    KTSystemd& owner;
    bool active;
    Closer(KTSystemd& o, bool a) : owner(o), active(a) {}
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    ~Closer() {
      if (active) owner.close();
    }
  };

  std::optional<std::string> job(std::string_view method, std::string_view unit_name,
                                 std::string_view scope);
  bool host_mode() const { return !chroot_.has_value(); }
  void run_in_chroot(std::string_view verb, const std::vector<std::string>& unit_names) const;

  std::optional<std::filesystem::path> chroot_;
  std::optional<dbus::Connection> bus_;
  std::optional<dbus::Proxy> manager_proxy_;
  std::optional<dbus::Interface> manager_;
  bool opened_ = false;
};

// The completed-command record of shell_execute.
struct CompletedCommand {
  std::vector<std::string> args;
  int returncode = 0;  // minus the signal number when a signal ended it
  std::string stdout_bytes;
  std::string stderr_bytes;
};

struct ShellExecuteOptions {
  std::optional<std::vector<std::string>> env;  // the complete environment, NAME=value
};

// Splits `cmd` by POSIX shell rules (no shell, no expansion), runs it without a time limit
// and returns the record. A non-zero exit is no failure; a program that cannot be started
// throws std::runtime_error, an unsplittable text std::invalid_argument.
CompletedCommand shell_execute(std::string_view cmd, const ShellExecuteOptions& options = {});

// Bound to one unit, always on the host's systemd. Every operation, the inherited ones
// included, runs on a connection of its own that loads the unit first.
class KTSystemdUnit : public KTSystemd {
 public:
  explicit KTSystemdUnit(std::string_view unit_name);

  void open() override;
  void close() override;

  std::string status();
  // Whole seconds since the epoch of the last start of the main process ("Service" only).
  std::int64_t start_timestamp();
  std::string path();  // the unit file, empty when there is none
  // The "User" its processes run as ("Service" only): a name or a number as written, empty
  // for root.
  std::string user();
  // "LoadState": "loaded", "not-found" (no unit file), "masked"...
  std::string load_state();
  bool loaded();
  // The unit-file state, folded: anything naming enabled is "enabled".
  std::string state();
  bool enabled();
  bool disabled();

  std::optional<std::string> start(std::string_view scope = "replace");
  std::optional<std::string> stop(std::string_view scope = "replace");
  std::optional<std::string> restart(std::string_view scope = "replace");
  std::optional<std::string> reload(std::string_view scope = "replace");
  void reset_failed();
  std::optional<UnitFileEnableResult> enable(bool runtime = false, bool replace = true);
  std::optional<std::vector<UnitFileChange>> disable(bool runtime = false, bool replace = true);

  // The unit's journal since `timestamp` (no value or 0: the last start of the unit).
  CompletedCommand getlog(std::optional<std::int64_t> timestamp = std::nullopt);

  const std::string& unit_name() const { return unit_name_; }

 private:
  // Reads one property through Properties.Get; `read` gets the variant's content.
  template <class Read>
  auto get_property(const std::string& interface, const std::string& property, Read read);

  std::string unit_name_;
  std::optional<dbus::ObjectPath> unit_path_;
  std::optional<dbus::Proxy> unit_proxy_;
  std::optional<dbus::Interface> properties_;
};

// systemd answers a start or restart as soon as the job is queued; until the job has run, the
// unit's state is the old process's, or "deactivating" / "activating" half-way. Returns once
// the job's object has gone, which it does when the job is done.
void wait_for_job(const std::string& job);

}  // namespace kt
