# The key set the program is built with: per key namespace, "<namespace>/current.pem" and
# "<namespace>/next.pem", each one RSA public key as a SubjectPublicKeyInfo PEM in the canonical
# form OpenSSL writes (64-character Base64 lines, LF endings) with the namespace's modulus size.
#
#   kelv_encryption_key_set(<key set folder or ""> <generated source> <private folder variable>)
#
# An empty folder stands for the development set in the build tree: made once with openssl (the
# private halves at 0600 beside the public ones, "<namespace>/private.pem"; the next key is the
# current one) and kept across configure runs. <private folder variable> receives that folder, or
# "" for a key set given from outside. Any key that does not match its namespace stops the
# configure with a message naming the file. The generated source defines the arrays that
# encryption_keys.h declares; it is rewritten only when a key changes.

# namespace:modulus bits:PEM bytes:PEM lines
set(KELV_KEY_NAMESPACES common_core:2048:451:9 nimbrel:4096:800:14 pilvex:2048:451:9)

find_program(KELV_OPENSSL_EXECUTABLE openssl REQUIRED)

function(kelv_key_fail file reason)
  message(FATAL_ERROR "Public key ${file}: ${reason}")
endfunction()

function(kelv_check_public_key file bits bytes lines)
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    kelv_key_fail("${file}" "missing")
  endif()
  # Text reads drop carriage returns: look for them among the bytes.
  file(READ "${file}" hex HEX)
  string(REGEX MATCHALL "[0-9a-f][0-9a-f]" bytes_read "${hex}")
  list(FIND bytes_read "0d" carriage_return)
  file(READ "${file}" text)
  file(SIZE "${file}" size)
  if(NOT carriage_return EQUAL -1)
    kelv_key_fail("${file}" "carriage return in the text (lines must end in LF only)")
  endif()
  string(REGEX MATCHALL "\n" line_feeds "${text}")
  list(LENGTH line_feeds line_count)
  if(NOT text MATCHES "^-----BEGIN PUBLIC KEY-----\n" OR NOT text MATCHES "\n-----END PUBLIC KEY-----\n$")
    kelv_key_fail("${file}" "not one PEM block of type PUBLIC KEY ending in a line feed")
  endif()
  execute_process(COMMAND "${KELV_OPENSSL_EXECUTABLE}" asn1parse -in "${file}"
    OUTPUT_VARIABLE structure ERROR_QUIET RESULT_VARIABLE failed)
  if(failed OR NOT structure MATCHES "^[^\n]*SEQUENCE[^\n]*\n[^\n]*SEQUENCE[^\n]*\n[^\n]*OBJECT[ ]+:rsaEncryption\n")
    kelv_key_fail("${file}" "not an RSA SubjectPublicKeyInfo")
  endif()
  execute_process(COMMAND "${KELV_OPENSSL_EXECUTABLE}" pkey -pubin -in "${file}" -noout -text
    OUTPUT_VARIABLE description ERROR_QUIET RESULT_VARIABLE failed)
  if(failed OR NOT description MATCHES "Public-Key: \\(${bits} bit\\)")
    kelv_key_fail("${file}" "not a ${bits}-bit RSA key")
  endif()
  execute_process(COMMAND "${KELV_OPENSSL_EXECUTABLE}" pkey -pubin -in "${file}" -pubout
    OUTPUT_VARIABLE canonical ERROR_QUIET RESULT_VARIABLE failed)
  if(failed OR NOT canonical STREQUAL text)
    kelv_key_fail("${file}" "not in the canonical PEM form (64-character Base64 lines)")
  endif()
  if(NOT size EQUAL bytes OR NOT line_count EQUAL lines)
    kelv_key_fail("${file}" "${size} bytes in ${line_count} lines, expected ${bytes} in ${lines}")
  endif()
endfunction()

# Makes the development key pair of one namespace unless it is there already.
function(kelv_make_development_key folder bits)
  if(EXISTS "${folder}/current.pem" AND EXISTS "${folder}/next.pem"
     AND EXISTS "${folder}/private.pem")
    return()
  endif()
  file(MAKE_DIRECTORY "${folder}")
  # Nobody else may look into the folder while the private key is written.
  file(CHMOD "${folder}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  execute_process(
    COMMAND "${KELV_OPENSSL_EXECUTABLE}" genpkey -algorithm RSA -pkeyopt "rsa_keygen_bits:${bits}"
            -out "${folder}/private.pem"
    RESULT_VARIABLE failed ERROR_VARIABLE error OUTPUT_QUIET)
  if(NOT failed)
    file(CHMOD "${folder}/private.pem" PERMISSIONS OWNER_READ OWNER_WRITE)
    execute_process(
      COMMAND "${KELV_OPENSSL_EXECUTABLE}" pkey -in "${folder}/private.pem" -pubout
              -out "${folder}/current.pem"
      RESULT_VARIABLE failed ERROR_VARIABLE error OUTPUT_QUIET)
  endif()
  if(failed)
    file(REMOVE "${folder}/private.pem" "${folder}/current.pem")
    message(FATAL_ERROR "Could not make the development key in ${folder}: ${error}")
  endif()
  file(COPY_FILE "${folder}/current.pem" "${folder}/next.pem")
  file(CHMOD "${folder}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
       GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endfunction()

# "0x2d, 0x2d, ..." for the bytes of a file.
function(kelv_key_bytes file out)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " bytes "${hex}")
  string(REGEX REPLACE ", $" "" bytes "${bytes}")
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

function(kelv_encryption_key_set key_set source private_var)
  set(private "")
  if(key_set STREQUAL "")
    set(key_set "${CMAKE_BINARY_DIR}/encryption_keys/development")
    set(private "${key_set}")
    foreach(namespace IN LISTS KELV_KEY_NAMESPACES)
      string(REPLACE ":" ";" entry "${namespace}")
      list(GET entry 0 name)
      list(GET entry 1 bits)
      kelv_make_development_key("${key_set}/${name}" ${bits})
    endforeach()
  endif()

  set(code "// Made at configure time from the key set ${key_set}.\n")
  string(APPEND code "#include \"encryption_keys/src/encryption_keys.h\"\n")
  foreach(namespace IN LISTS KELV_KEY_NAMESPACES)
    string(REPLACE ":" ";" entry "${namespace}")
    list(GET entry 0 name)
    list(GET entry 1 bits)
    list(GET entry 2 bytes)
    list(GET entry 3 lines)
    string(APPEND code "\nnamespace kelv::encryption_keys::${name} {\n")
    foreach(which current next)
      set(file "${key_set}/${name}/${which}.pem")
      kelv_check_public_key("${file}" ${bits} ${bytes} ${lines})
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
      kelv_key_bytes("${file}" array)
      string(APPEND code "const unsigned char ${which}_public_pem[] = {${array}};\n")
      string(APPEND code "const std::uint32_t ${which}_public_pem_len = ${bytes};\n")
    endforeach()
    string(APPEND code "}  // namespace kelv::encryption_keys::${name}\n")
  endforeach()

  set(old "")
  if(EXISTS "${source}")
    file(READ "${source}" old)
  endif()
  if(NOT old STREQUAL code)
    file(WRITE "${source}" "${code}")
  endif()
  set(${private_var} "${private}" PARENT_SCOPE)
endfunction()
