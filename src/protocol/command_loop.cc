/*
 * Implements the control channel's per-command exchange. TCommandDispatcher maps a name to a
 * handler, and ExecuteCommand reads one command from the channel, runs it through the dispatcher
 * and writes the reply. PasswordsEqual compares passwords through SHA-256 digests, and
 * ExceptionReportText builds the text sent when a connection ends with an error.
 */
#include "protocol/command_loop.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include "base/errors.h"
#include "base/helpers.h"

namespace nuvsec {

void TCommandDispatcher::Add(std::string name, TCommandHandler handler) {
  handlers_.emplace_back(std::move(name), std::move(handler));
}

// This is a linear search, and the first entry added under a name wins over later duplicates.
void TCommandDispatcher::Dispatch(TNuvCommand& command) const {
  for (const auto& [name, handler] : handlers_) {
    if (name == command.Name) {
      handler(command);
      return;
    }
  }
  throw EUnknownCommand(command.Name);
}

void SendVersion(TBaseProtocol& channel) {
  std::uint16_t major = 0, minor = 0, release = 0, build = 0;
  GetFileVersion(major, minor, release, build);
  channel.WriteWord(major);
  channel.WriteWord(minor);
  // The release number is read but not sent.
  channel.WriteWord(build);
}

bool PasswordsEqual(std::string_view received, std::string_view configured) {
  // Digests of equal length make the comparison independent of both lengths and contents.
  unsigned char a[SHA256_DIGEST_LENGTH];
  unsigned char b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(received.data()), received.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(configured.data()), configured.size(), b);
  const bool digests_equal = CRYPTO_memcmp(a, b, sizeof a) == 0;
  // The bitwise & evaluates both tests every time, without short-circuiting.
  return digests_equal & (received.size() == configured.size());
}

bool ExecuteCommand(TBaseProtocol& channel, TClientContext* context,
                    const TCommandDispatcher& dispatcher) {
  TNuvCommand command;
  command.Context = context;
  command.Name = channel.ReadString();
  const std::uint8_t kind = channel.ReadByte();
  if (kind == 1) {
    channel.ReadMemory(*command.Request.Block());
    // A command of kind 1 has its body consumed and gets no reply.
    return false;
  }
  const std::uint8_t request_id = channel.ReadByte();
  channel.ReadMemory(*command.Request.Block());
  try {
    dispatcher.Dispatch(command);
  } catch (const std::exception& e) {
    // The failure reply is written before the exception is raised again, so the peer learns why
    // before the caller handles the error.
    channel.WriteByte(request_id);
    channel.WriteByte(3);
    channel.WriteString(e.what());
    throw;
  } catch (...) {
    channel.WriteByte(request_id);
    channel.WriteByte(3);
    channel.WriteString("Unknown exception");
    throw;
  }
  channel.WriteByte(request_id);
  // An empty response is answered with status 0 and no length at all.
  if (command.Response.GetSize() > 0) {
    channel.WriteByte(1);
    channel.WriteMemory(*command.Response.Block(), true);
  } else {
    channel.WriteByte(0);
  }
  // The reply to Quit is already written when true is returned.
  return command.Name == "Quit";
}

std::string ExceptionReportText(std::string_view component, std::string_view peer_ip,
                                std::string_view class_name, std::string_view message) {
  // With the component "Svc", the lines read "Service: Svc", "IP: …" and "Exception class: …",
  // each ended by CRLF; "Message: " is followed by a CRLF, and the message sits on its own final
  // line.
  return fmt::format("Service disconnected with error{}Service: {}IP: {}Exception class: {}Message: {}",
                     "\r\n", fmt::format("{}\r\n", component), fmt::format("{}\r\n", peer_ip),
                     fmt::format("{}\r\n", class_name), fmt::format("\r\n{}", message));
}

}  // namespace nuvsec
