#pragma once

// The libsecret pieces the companion's secret store and the client's keyring both use:
// a schema of string attributes, attribute tables, and secret values in and out.

#include <libsecret/secret.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "kit/wire/bytes.h"

namespace quorvel::SecretSchemas {

// A schema named `name` whose attributes are the given names, all strings (at most
// 31). The strings are not copied: pass ones that live as long as the schema, such as
// literals.
SecretSchema strings(const char* name, std::initializer_list<const char*> attributes);

struct AttributesDeleter {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, AttributesDeleter>;

// A table of (attribute, value) for libsecret's *v functions. The strings are not
// copied: they must outlive the table.
Attributes attributes(std::initializer_list<std::pair<const char*, const char*>> entries);

struct ValueDeleter {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using Value = std::unique_ptr<SecretValue, ValueDeleter>;

// A binary secret value ("application/octet-stream").
Value value(ByteView bytes);
// A copy of the value's bytes.
Data bytes(SecretValue* value);

// "<what>: <the error's message>", freeing the error (which may be null).
std::string failureText(const std::string& what, GError* error);

}  // namespace quorvel::SecretSchemas
