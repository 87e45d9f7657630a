/*
 * Wraps libdbus so that each resource has one owner and each failure is thrown as kt::DBusError.
 * Messages and connections live in unique_ptrs whose deleters release them. Writer and Reader each
 * own a heap DBusMessageIter pointing into a message, so the message must outlive every reader or
 * writer made from it. A call goes through method_call, then Writer appends, then Connection::call
 * blocks for the reply, and the caller walks the reply with Reader, entering containers to reach
 * nested values.
 */
#include "kt/service/dbus.hpp"

#include <dbus/dbus.h>

#include <cstring>
#include <utility>

namespace kt {

// what() joins both parts, so name N and text T give "N: T".
DBusError::DBusError(std::string name, std::string message)
    : std::runtime_error(name + ": " + message),
      name_(std::move(name)),
      message_(std::move(message)) {}

namespace dbus {
namespace {

// libdbus's error record, freed on every path.
class ErrorSlot {
 public:
  // Brackets every libdbus call that takes an error out-parameter, so the error's strings are
  // freed whether or not raise throws.
  ErrorSlot() { dbus_error_init(&error_); }
  ~ErrorSlot() { dbus_error_free(&error_); }
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;

  ::DBusError* get() { return &error_; }
  [[nodiscard]] bool is_set() const { return dbus_error_is_set(&error_) != 0; }
  // Copies name and text into std::strings inside the exception before the destructor frees them.
  // A set error with no name falls back to the generic failed name.
  [[noreturn]] void raise() const {
    throw kt::DBusError(error_.name ? error_.name : DBUS_ERROR_FAILED,
                        error_.message ? error_.message : "");
  }

 private:
  ::DBusError error_;
};

[[noreturn]] void out_of_memory() {
  throw kt::DBusError(DBUS_ERROR_NO_MEMORY, "Not enough memory");
}

// Turns a type code into words for the messages of expect and enter. Codes the enum does not name
// fall through to "unknown type".
std::string_view type_name(Type type) {
  switch (type) {
    case Type::boolean:
      return "boolean";
    case Type::uint32:
      return "uint32";
    case Type::uint64:
      return "uint64";
    case Type::string:
      return "string";
    case Type::object_path:
      return "object path";
    case Type::array:
      return "array";
    case Type::structure:
      return "struct";
    case Type::variant:
      return "variant";
    case Type::invalid:
      return "end of arguments";
  }
  return "unknown type";
}

}  // namespace

// ---- messages ---------------------------------------------------------------------------

void MessageDeleter::operator()(DBusMessage* message) const noexcept {
  dbus_message_unref(message);
}

Message Message::method_call(const std::string& destination, const ObjectPath& path,
                             const std::string& interface, const std::string& method) {
  // Checked here so that a malformed path becomes an invalid-arguments error that carries the
  // path, instead of being handed to libdbus.
  if (!dbus_validate_path(path.value.c_str(), nullptr))
    throw kt::DBusError(DBUS_ERROR_INVALID_ARGS, "Invalid object path: " + path.value);
  DBusMessage* message = dbus_message_new_method_call(destination.c_str(), path.value.c_str(),
                                                      interface.c_str(), method.c_str());
  // A null message from libdbus is treated as an allocation failure.
  if (!message) out_of_memory();
  return Message(message);
}

Writer::Writer(Message& message) : iter_(std::make_unique<DBusMessageIter>()) {
  // Puts the iterator after any arguments already in the message, so each append adds to the end.
  dbus_message_iter_init_append(message.get(), iter_.get());
}
Writer::Writer(Writer&&) noexcept = default;
Writer::~Writer() = default;

Writer& Writer::append(std::string_view value) {
  // Copied to get a NUL-terminated buffer. Comparing size with strlen catches embedded NULs:
  // "a\0b" has size 3 but strlen 1, and is rejected.
  const std::string text(value);
  if (!dbus_validate_utf8(text.c_str(), nullptr) || text.size() != std::strlen(text.c_str()))
    throw kt::DBusError(DBUS_ERROR_INVALID_ARGS, "Text is not valid UTF-8 without NUL");
  const char* data = text.c_str();
  // libdbus takes the address of the char pointer, not the pointer itself.
  if (!dbus_message_iter_append_basic(iter_.get(), DBUS_TYPE_STRING, &data)) out_of_memory();
  return *this;
}

Writer& Writer::append(bool value) {
  // Converted to libdbus's own boolean type, whose address is what gets passed.
  dbus_bool_t flag = value ? TRUE : FALSE;
  if (!dbus_message_iter_append_basic(iter_.get(), DBUS_TYPE_BOOLEAN, &flag)) out_of_memory();
  return *this;
}

Writer& Writer::append(const ObjectPath& value) {
  if (!dbus_validate_path(value.value.c_str(), nullptr))
    throw kt::DBusError(DBUS_ERROR_INVALID_ARGS, "Invalid object path: " + value.value);
  const char* data = value.value.c_str();
  if (!dbus_message_iter_append_basic(iter_.get(), DBUS_TYPE_OBJECT_PATH, &data)) out_of_memory();
  return *this;
}

// Writes an "as" array; an empty vector still writes an empty array.
Writer& Writer::append(const std::vector<std::string>& values) {
  DBusMessageIter array;
  if (!dbus_message_iter_open_container(iter_.get(), DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING,
                                        &array))
    out_of_memory();
  for (const auto& value : values) {
    const char* data = value.c_str();
    if (!dbus_validate_utf8(data, nullptr) || value.size() != std::strlen(data) ||
        !dbus_message_iter_append_basic(&array, DBUS_TYPE_STRING, &data)) {
      // A single bad or unappendable element aborts the whole array. Abandoning the half-written
      // container leaves the outer iterator usable, and the message gets no partial array.
      dbus_message_iter_abandon_container(iter_.get(), &array);
      throw kt::DBusError(DBUS_ERROR_INVALID_ARGS, "Text is not valid UTF-8 without NUL");
    }
  }
  // Closing the container is what commits the array into the message.
  if (!dbus_message_iter_close_container(iter_.get(), &array)) out_of_memory();
  return *this;
}

// Gives enter a fresh iterator to fill by recursion.
Reader::Reader() : iter_(std::make_unique<DBusMessageIter>()) {}

Reader::Reader(const Message& message) : Reader() {
  // An empty message leaves the iterator at its end, which type() reports as invalid.
  if (!dbus_message_iter_init(message.get(), iter_.get())) iter_.reset();
}
Reader::Reader(Reader&&) noexcept = default;
Reader::~Reader() = default;

// A reader whose init failed has no iterator and is always at its end.
Type Reader::type() const {
  if (!iter_) return Type::invalid;
  // Codes libdbus reports are cast straight through, so a code outside the enum, such as int32,
  // compares unequal to every named value.
  return static_cast<Type>(dbus_message_iter_get_arg_type(iter_.get()));
}

// For example, read_string at the end of the arguments throws "Expected string but found end of
// arguments".
void Reader::expect(Type wanted) const {
  const Type found = type();
  if (found != wanted)
    throw kt::DBusError(DBUS_ERROR_INVALID_SIGNATURE, "Expected " + std::string(type_name(wanted)) +
                                                          " but found " +
                                                          std::string(type_name(found)));
}

std::string Reader::read_string() {
  expect(Type::string);
  const char* value = nullptr;
  dbus_message_iter_get_basic(iter_.get(), &value);
  // Advancing after each read lets successive calls walk the arguments in signature order.
  dbus_message_iter_next(iter_.get());
  return value ? value : "";
}

ObjectPath Reader::read_path() {
  expect(Type::object_path);
  const char* value = nullptr;
  dbus_message_iter_get_basic(iter_.get(), &value);
  dbus_message_iter_next(iter_.get());
  return ObjectPath{value ? value : ""};
}

bool Reader::read_bool() {
  expect(Type::boolean);
  dbus_bool_t value = FALSE;
  dbus_message_iter_get_basic(iter_.get(), &value);
  dbus_message_iter_next(iter_.get());
  return value != FALSE;
}

std::uint32_t Reader::read_uint32() {
  expect(Type::uint32);
  dbus_uint32_t value = 0;
  dbus_message_iter_get_basic(iter_.get(), &value);
  dbus_message_iter_next(iter_.get());
  return value;
}

std::uint64_t Reader::read_uint64() {
  expect(Type::uint64);
  dbus_uint64_t value = 0;
  dbus_message_iter_get_basic(iter_.get(), &value);
  dbus_message_iter_next(iter_.get());
  return value;
}

// Works on arrays, structs and variants alike. Any other type, or the end of the arguments, throws
// before the iterator moves.
Reader Reader::enter() {
  const Type found = type();
  if (found != Type::array && found != Type::structure && found != Type::variant)
    throw kt::DBusError(DBUS_ERROR_INVALID_SIGNATURE,
                        "Expected a container but found " + std::string(type_name(found)));
  Reader inner;
  // Recursing must come before advancing, because after next the outer iterator points past the
  // container.
  dbus_message_iter_recurse(iter_.get(), inner.iter_.get());
  dbus_message_iter_next(iter_.get());
  return inner;
}

// ---- connections ------------------------------------------------------------------------

void ConnectionDeleter::operator()(DBusConnection* connection) const noexcept {
  // The private connection is closed before its last reference is dropped.
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
}

Connection Connection::system() {
  ErrorSlot error;
  // Private, so no other code in the process holds this connection, and closing it touches nothing
  // else.
  DBusConnection* connection = dbus_bus_get_private(DBUS_BUS_SYSTEM, error.get());
  if (!connection) {
    if (error.is_set()) error.raise();
    throw kt::DBusError(DBUS_ERROR_FAILED, "Cannot connect to the system bus");
  }
  // libdbus would otherwise end the whole program when the bus goes away.
  dbus_connection_set_exit_on_disconnect(connection, FALSE);
  return Connection(connection);
}

Message Connection::call(const Message& message) {
  ErrorSlot error;
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(
      handle_.get(), message.get(), DBUS_TIMEOUT_USE_DEFAULT, error.get());
  // An error reply arrives as a null reply with the slot set, so the remote error's own name and
  // text reach the caller. A null reply without an error gets the generic text.
  if (!reply) {
    if (error.is_set()) error.raise();
    throw kt::DBusError(DBUS_ERROR_FAILED, "No reply");
  }
  return Message(reply);
}

}  // namespace dbus
}  // namespace kt
