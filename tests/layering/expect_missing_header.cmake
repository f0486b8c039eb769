# Builds TARGET in BUILD_DIR and succeeds only when the compiler stopped because it could not find
# the header EXPECT: the probe's one reason to fail.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(result EQUAL 0)
  message(FATAL_ERROR "${TARGET} built: its sources can include ${EXPECT}")
endif()
# g++ and clang++ say it in their own words.
string(FIND "${out}" "${EXPECT}: No such file or directory" at_gcc)
string(FIND "${out}" "'${EXPECT}' file not found" at_clang)
if(at_gcc EQUAL -1 AND at_clang EQUAL -1)
  message(FATAL_ERROR "${TARGET} failed for another reason than ${EXPECT} missing:\n${out}")
endif()
message(STATUS "${EXPECT} is out of ${TARGET}'s reach")
