/*
 * Inspects a type-erased exception by rethrowing it and catching it again on the spot, so nothing
 * escapes to the caller.
 */
#include "core/error.h"

namespace korrin {

bool isAbortError(const std::exception_ptr& error) noexcept {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.isAbort();
    } catch (...) {
        return false;
    }
}

std::string errorMessage(const std::exception_ptr& error) {
    // No exception gives an empty text, not the fixed one for unknown types.
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

} // namespace korrin
