# Counts the symbols of the USB layer and the virtual receiver (kv::usb::,
# kv::sim::) in the whole symbol table of BINARY. EXPECT=none fails on any:
# a program or shared object that loads libKV_API.so and carries a copy of its
# own has two readings of KV_USB and the scene. EXPECT=some fails on none: the
# library and the pump hold the one copy, and a table without them means the
# check could not see a copy at all (a stripped file, another demangling).
find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -C ${BINARY}
  OUTPUT_VARIABLE symbols ERROR_VARIABLE errors RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${BINARY}: ${errors}")
endif()
string(REGEX MATCHALL "[^\n]*kv::(usb|sim)::[^\n]*" found "${symbols}")
list(LENGTH found count)
if(EXPECT STREQUAL "none")
  if(count GREATER 0)
    list(SUBLIST found 0 5 shown)
    string(REPLACE ";" "\n  " shown "${shown}")
    message(FATAL_ERROR "${BINARY} carries its own copy of the USB layer or the virtual receiver "
                        "(${count} symbols), e.g.\n  ${shown}\n"
                        "it is to reach the bus through libKV_API.so (KVLINK_ListReceivers)")
  endif()
elseif(EXPECT STREQUAL "some")
  if(count EQUAL 0)
    message(FATAL_ERROR "${BINARY} shows no symbol of the USB layer: it should hold the copy")
  endif()
else()
  message(FATAL_ERROR "EXPECT is none or some, not '${EXPECT}'")
endif()
message(STATUS "${BINARY}: ${count} symbols of the USB layer and the virtual receiver")
