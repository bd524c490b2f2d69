# Writes the filter file VlmGDAL.inf from its UTF-8 source: comment and blank lines dropped, the
# pairs joined with commas, encoded as UTF-16LE after the byte-order mark FF FE, no terminator.
# usage: cmake -DINPUT=VlmGDAL.inf.txt -DOUTPUT=VlmGDAL.inf -DICONV=/usr/bin/iconv -P WriteFilterFile.cmake
foreach(var INPUT OUTPUT ICONV)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "WriteFilterFile.cmake needs -D${var}=...")
  endif()
endforeach()

# Read as one string: file(STRINGS) would split the ';' inside extension lists.
file(READ "${INPUT}" text)
string(REPLACE "\r" "" text "${text}")
string(REGEX REPLACE "(^|\n)#[^\n]*" "\\1" text "${text}")
string(REGEX REPLACE "\n+" "," text "${text}")
string(REGEX REPLACE "^,+|,+$" "" text "${text}")
if(text STREQUAL "")
  message(FATAL_ERROR "${INPUT} holds no filter pairs")
endif()

# CMake cannot write zero bytes; iconv (glibc's, always present) turns the
# text with a leading U+FEFF (EF BB BF) into UTF-16LE, where it becomes FF FE.
string(ASCII 239 187 191 bom)
file(WRITE "${OUTPUT}.utf8" "${bom}${text}")
execute_process(COMMAND "${ICONV}" -f UTF-8 -t UTF-16LE "${OUTPUT}.utf8"
  OUTPUT_FILE "${OUTPUT}.tmp" RESULT_VARIABLE status)
file(REMOVE "${OUTPUT}.utf8")
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}.tmp")
  message(FATAL_ERROR "iconv could not convert ${INPUT} (not UTF-8?)")
endif()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
