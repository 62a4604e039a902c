// SPDX-License-Identifier: LGPL-2.1-or-later
// Between bus messages and JSON: the record writes the arguments of every
// call as JSON, and a scenario's value replies are JSON to be sent with a
// signature of the test's choosing.
#pragma once

#include <systemd/sd-bus.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace vorlix::test_daemon {

inline constexpr std::size_t invalid_signature = static_cast<std::size_t>(-1);

// The length of the complete type at the start of signature, or
// invalid_signature.
std::size_t complete_type_length(std::string_view signature);
// How many complete types signature holds, or invalid_signature.
std::size_t count_complete_types(std::string_view signature);

bool is_object_path(std::string_view path);
// An interface or error name: two or more dot-separated elements of
// letters, digits and underscores, none starting with a digit.
bool is_interface_name(std::string_view name);

std::string to_hex(const void *data, std::size_t size);

// The arguments of message from its current position as a JSON array:
// numbers, booleans and strings as themselves, byte arrays as hex text,
// other arrays and structures as arrays, a variant as {"signature", "value"},
// a descriptor as its number in this process. Leaves message rewound.
int read_arguments(sd_bus_message *message, json_ptr &out);

// Appends values (a JSON array, one element per complete type) to message
// with signature. Byte arrays may be given as a string (its bytes) or an
// array of numbers, structures as arrays, dictionaries as objects (string
// keys) or arrays of [key, value] pairs, a variant as {"signature", "value"}.
// On failure returns a negative status and describes the fault in error.
int append_values(sd_bus_message *message, std::string_view signature, json_object *values, std::string &error);

}  // namespace vorlix::test_daemon
