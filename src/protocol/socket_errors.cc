/*
 * Turns socket error codes into the connection layer's exceptions and words their messages. For
 * code 5 and text "Connection reset." SocketErrorMessage builds "Socket Error # 5\r\nConnection
 * reset." and the rewrite yields "Socket error #5 - Connection reset".
 */
#include "protocol/socket_errors.h"

#include <fmt/format.h>

#include <asio/error.hpp>

namespace nuvsec {

std::string RewriteSocketErrorText(std::string text) {
  if (!text.empty() && text.back() == '.') text.pop_back();
  // The search resumes past the inserted " - " so it is not scanned again.
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 3)) {
    text.replace(at, 2, " - ");
  }
  for (std::size_t at = text.find("# "); at != std::string::npos; at = text.find("# ", at + 1)) {
    text.erase(at + 1, 1);
  }
  if (text.size() >= 8 && text[7] == 'E') text[7] = 'e';
  return text;
}

std::string SocketErrorMessage(int code, std::string_view description) {
  return RewriteSocketErrorText(fmt::format("Socket Error # {}\r\n{}", code, description));
}

// The one place where socket error codes become exceptions.
void RaiseSocketError(const asio::error_code& error) {
  if (error == asio::error::eof || error == asio::error::not_connected ||
      error == asio::error::bad_descriptor) {
    throw EConnClosedGracefully();
  }
  if (error == asio::error::would_block || error == asio::error::try_again) {
    throw EReadTimeout();
  }
  throw ESocketError(error.value(), SocketErrorMessage(error.value(), error.message()));
}

}  // namespace nuvsec
