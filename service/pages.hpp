#pragma once
// The service's few HTML pages: device confirmation and sign-up.
#include <string>

namespace qsvc {

// form_token: the attempt's own token, which its confirmation post must carry back.
std::string device_page(const std::string& user_code, const std::string& form_token);
std::string device_unknown_page();
std::string device_done_page(bool confirmed);
std::string signup_page();

}  // namespace qsvc
