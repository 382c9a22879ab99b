# The three values a publisher sets when building the launcher, checked here so that a wrong
# one stops the configuration instead of shipping a launcher that cannot update.

set(DROVASK_DOWNLOAD_URL "https://updates.velmordrovask.ru/game" CACHE STRING
  "Update server base URL: https, path /game (plain http only for a loopback host)")
set(DROVASK_BACKEND_URL "https://api.velmordrovask.ru" CACHE STRING
  "Backend API base URL handed to the game: https, scheme and host only")
# Nobody holds the secret half of this default key: a launcher built without the publisher's
# own key accepts no manifest at all.
set(DROVASK_PUBLIC_KEY "b76cc51bd35a0b0870a97a75bf94b886294d4be234f6a41d7e01e505b5445059"
  CACHE STRING "Ed25519 public key of the manifest signer, 64 hex digits")

if(NOT DROVASK_DOWNLOAD_URL MATCHES "^https://[^/?#@]+/game$"
   AND NOT DROVASK_DOWNLOAD_URL MATCHES "^http://(127\\.[0-9]+\\.[0-9]+\\.[0-9]+|localhost|\\[::1\\])(:[0-9]+)?/game$")
  message(FATAL_ERROR "DROVASK_DOWNLOAD_URL must be an https URL whose path is /game "
    "(plain http only on a loopback host), not '${DROVASK_DOWNLOAD_URL}'")
endif()
if(NOT DROVASK_BACKEND_URL MATCHES "^https://[^/?#@]+$")
  message(FATAL_ERROR "DROVASK_BACKEND_URL must be https with scheme and host only "
    "(no path, no trailing /), not '${DROVASK_BACKEND_URL}'")
endif()
if(NOT DROVASK_PUBLIC_KEY MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "DROVASK_PUBLIC_KEY must be 64 hex digits, not '${DROVASK_PUBLIC_KEY}'")
endif()
string(LENGTH "${DROVASK_PUBLIC_KEY}" _key_length)
if(NOT _key_length EQUAL 64)
  message(FATAL_ERROR "DROVASK_PUBLIC_KEY must be 64 hex digits, not ${_key_length}")
endif()
string(REGEX REPLACE "([0-9a-fA-F][0-9a-fA-F])" "0x\\1," DROVASK_PUBLIC_KEY_BYTES "${DROVASK_PUBLIC_KEY}")
