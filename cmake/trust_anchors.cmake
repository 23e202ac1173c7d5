# The built-in trust anchors: the Mozilla root set that Debian's ca-certificates package ships,
# turned at build time into a C++ source compiled into nimbrel_core. DoT and DoH trust only these
# (plus NIMBREL_EXTRA_CA_CERTS); the system's own store is never read at run time.
#
# Included from the top-level CMakeLists.txt it adds the generating step; run with
# `cmake -DOUTPUT=... -DCERT_DIR=... -P trust_anchors.cmake` it writes the source.

if(CMAKE_SCRIPT_MODE_FILE)
  file(GLOB certs "${CERT_DIR}/*.crt")
  list(SORT certs)
  list(LENGTH certs count)
  if(count EQUAL 0)
    message(FATAL_ERROR "no root certificates in ${CERT_DIR} (install ca-certificates)")
  endif()
  set(pem "")
  foreach(cert ${certs})
    file(READ "${cert}" text)
    string(STRIP "${text}" text)
    string(APPEND pem "${text}\n")
  endforeach()
  # One raw string literal per certificate keeps every literal well below compiler limits.
  string(REPLACE "-----END CERTIFICATE-----\n" "-----END CERTIFICATE-----\n)PEM\"\nR\"PEM(" pem "${pem}")
  file(WRITE "${OUTPUT}.tmp"
    "// Generated from ${CERT_DIR} (${count} certificates); do not edit.\n"
    "#include <string_view>\n\n"
    "namespace nimbrel {\n\n"
    "std::string_view builtin_trust_anchor_pem() {\n"
    "  static constexpr char pem[] =\nR\"PEM(${pem})PEM\";\n"
    "  return {pem, sizeof pem - 1};\n"
    "}\n\n"
    "}  // namespace nimbrel\n")
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
  return()
endif()

set(NIMBREL_CA_CERT_DIR /usr/share/ca-certificates/mozilla CACHE PATH "Folder of the built-in root certificates (*.crt)")
file(GLOB NIMBREL_CA_CERTS CONFIGURE_DEPENDS "${NIMBREL_CA_CERT_DIR}/*.crt")
if(NOT NIMBREL_CA_CERTS)
  message(FATAL_ERROR "no root certificates in ${NIMBREL_CA_CERT_DIR}: install ca-certificates")
endif()
set(NIMBREL_TRUST_ANCHORS_SOURCE ${CMAKE_BINARY_DIR}/generated/builtin_trust_anchors.cpp)
add_custom_command(
  OUTPUT ${NIMBREL_TRUST_ANCHORS_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${NIMBREL_TRUST_ANCHORS_SOURCE} -DCERT_DIR=${NIMBREL_CA_CERT_DIR}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${NIMBREL_CA_CERTS} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Generating the built-in trust anchors"
  VERBATIM)
target_sources(nimbrel_core PRIVATE ${NIMBREL_TRUST_ANCHORS_SOURCE})
