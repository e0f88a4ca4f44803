# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DSYMBOL=<name> -P embed_text.cmake
#
# Writes a source file defining `const char <ns>::<name>[]` with the input file's text as a raw
# string literal, declared `extern` first so that the constant has external linkage.
file(READ "${INPUT}" text)
set(delimiter "kelv_embedded")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the text that ends the embedding literal")
endif()
get_filename_component(name "${INPUT}" NAME)
set(code "// Made from ${name} at build time.\nnamespace ${NAMESPACE} {\n")
string(APPEND code "extern const char ${SYMBOL}[];\n")
string(APPEND code "const char ${SYMBOL}[] = R\"${delimiter}(${text})${delimiter}\";\n}\n")
file(WRITE "${OUTPUT}" "${code}")
