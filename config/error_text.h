#pragma once
// German words for the errors that reach a user of the windows. The system's own text, which is
// English, follows at most as the last detail, in parentheses, for whoever has to look further.

#include "adapter/adapters.h"

#include <QString>
#include <exception>
#include <system_error>

namespace zandrel {

// A short German phrase for the error codes a user meets (no right, address or port taken, address on
// no adapter, no carrier, file or folder problems); a generic phrase with the number for the rest.
QString german_reason(const std::error_code& code);

// The German description of the error, without its own text.
QString german_description(const std::exception& error);

// The German description of the error, then its own text in parentheses.
QString error_text(const std::exception& error);

// Appends the error's own text as the last detail: "text (what)".
QString with_system_detail(const QString& text, const std::exception& error);

// The one German sentence for each kind of adapter failure; `adapter_name` names the adapter where the
// sentence does (a gone adapter).
QString adapter_failure_reason(adapter::FailureKind kind, const QString& adapter_name);

// The German sentence for the failure, then the source's own words in parentheses when it gave any.
QString adapter_failure_text(const adapter::AdapterError& error, const QString& adapter_name);

// "text (detail)", or the text alone for an empty detail.
QString with_detail(const QString& text, const std::string& detail);

} // namespace zandrel
