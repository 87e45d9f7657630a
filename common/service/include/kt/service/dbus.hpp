#pragma once
// Small owners over libdbus: a private connection to the system bus, method calls, and
// typed argument writers and readers. Every libdbus failure becomes a kt::DBusError at
// the call that failed, carrying the D-Bus error name and text.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// libdbus's own handle types; only dbus.cpp sees their definitions.
struct DBusConnection;
struct DBusMessage;
struct DBusMessageIter;

namespace kt {

class DBusError : public std::runtime_error {
 public:
  DBusError(std::string name, std::string message);
  const std::string& name() const noexcept { return name_; }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string name_;
  std::string message_;
};

namespace dbus {

struct ObjectPath {
  std::string value;
  friend bool operator==(const ObjectPath&, const ObjectPath&) = default;
};

// D-Bus type codes the readers report (the ASCII codes of the signature).
enum class Type : int {
  invalid = 0,
  boolean = 'b',
  uint32 = 'u',
  uint64 = 't',
  string = 's',
  object_path = 'o',
  array = 'a',
  structure = 'r',
  variant = 'v',
};

class Message;

// Appends arguments to a message, in order.
class Writer {
 public:
  explicit Writer(Message& message);
  Writer(Writer&&) noexcept;
  ~Writer();

  Writer& append(std::string_view value);
  Writer& append(const char* value) { return append(std::string_view(value)); }
  Writer& append(const std::string& value) { return append(std::string_view(value)); }
  Writer& append(bool value);
  Writer& append(const ObjectPath& value);
  Writer& append(const std::vector<std::string>& values);  // as
 private:
  std::unique_ptr<DBusMessageIter> iter_;
};

// Reads the arguments of a message one after another; containers are read through the
// Reader that `enter` returns. Throws DBusError when an argument has another type.
class Reader {
 public:
  explicit Reader(const Message& message);
  Reader(Reader&&) noexcept;
  ~Reader();

  Type type() const;  // of the current argument; invalid at the end
  bool at_end() const { return type() == Type::invalid; }
  std::string read_string();
  ObjectPath read_path();
  bool read_bool();
  std::uint32_t read_uint32();
  std::uint64_t read_uint64();
  // A reader over the array, struct or variant at the current position; moves past it.
  Reader enter();

 private:
  Reader();
  void expect(Type type) const;
  std::unique_ptr<DBusMessageIter> iter_;
};

struct MessageDeleter {
  void operator()(DBusMessage* message) const noexcept;
};

class Message {
 public:
  static Message method_call(const std::string& destination, const ObjectPath& path,
                             const std::string& interface, const std::string& method);
  explicit Message(DBusMessage* adopted) : handle_(adopted) {}

  DBusMessage* get() const { return handle_.get(); }
  Writer writer() { return Writer(*this); }
  Reader reader() const { return Reader(*this); }

 private:
  std::unique_ptr<DBusMessage, MessageDeleter> handle_;
};

struct ConnectionDeleter {
  void operator()(DBusConnection* connection) const noexcept;
};

// A private connection: closed when its owner goes, never shared with other code.
class Connection {
 public:
  static Connection system();

  // Sends a method call and blocks until the reply (or libdbus's default time-out);
  // an error reply throws DBusError with the error's name and text.
  Message call(const Message& message);

 private:
  explicit Connection(DBusConnection* adopted) : handle_(adopted) {}
  std::unique_ptr<DBusConnection, ConnectionDeleter> handle_;
};

// One interface of a remote object, reached over a borrowed connection.
class Interface {
 public:
  Interface(Connection& bus, std::string service, ObjectPath path, std::string name)
      : bus_(&bus), service_(std::move(service)), path_(std::move(path)), name_(std::move(name)) {}

  template <class... Args>
  Message call(const std::string& method, const Args&... args) const {
    auto message = Message::method_call(service_, path_, name_, method);
    auto writer = message.writer();
    (writer.append(args), ...);
    return bus_->call(message);
  }

  const ObjectPath& path() const { return path_; }

 private:
  Connection* bus_;
  std::string service_;
  ObjectPath path_;
  std::string name_;
};

// The remote object itself: the service that owns it and its path.
class Proxy {
 public:
  Proxy(Connection& bus, std::string service, ObjectPath path)
      : bus_(&bus), service_(std::move(service)), path_(std::move(path)) {}

  Interface interface(std::string name) const {
    return Interface(*bus_, service_, path_, std::move(name));
  }
  const ObjectPath& path() const { return path_; }

 private:
  Connection* bus_;
  std::string service_;
  ObjectPath path_;
};

}  // namespace dbus
}  // namespace kt
