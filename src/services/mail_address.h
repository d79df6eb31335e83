#pragma once
// Mail addresses as people type them into a form: one RFC 5322 mailbox,
// either a bare address or a display name with the address in angle
// brackets ("Jane Doe <jane@example.com>").

#include <string>
#include <string_view>

#include "core/error.h"

namespace services {

// The bare address (local part "@" domain, the local part as written: a
// dot-atom or a quoted string) of the one mailbox the text holds;
// surrounding white space and comments are dropped, and so is the display
// name. Addresses are ASCII; a domain literal ("[192.0.2.1]") is refused.
// The error text says what is wrong ("no angle-addr", "missing @ in
// address", ...), never repeating the input.
core::Result<std::string> ParseMailbox(std::string_view text);

// Whether a bare address (as ParseMailbox gives it) may be handed to a
// program as one argument: the local part only letters, digits and
// . _ % + - (no quoted form, none of ` $ | & ' { } and the like, which a
// command line or a client's hook could act on), the domain a host name.
// The error text says which part is wrong, never repeating the input.
core::Status CheckCommandSafeAddress(std::string_view address);

}  // namespace services
