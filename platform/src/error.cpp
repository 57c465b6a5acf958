#include "platform/error.hpp"

namespace platform {

std::string error_report(const Error& error) {
  return error.message();  // the layout with causes comes with the process entry
}

}  // namespace platform
