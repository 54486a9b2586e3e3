/*
 * Renders a StoreError for debugging as its quote_debug-formatted message alone, without its code.
 */
#include "quorvel/db/store_error.h"

#include "quorvel/db/text_forms.h"

namespace quorvel::db {

std::string StoreError::debug_string() const { return "Error { message: " + quote_debug(message) + " }"; }

}  // namespace quorvel::db
