# Runs battery-builder on a description with a misspelt field and checks the exit status 2, the
# message naming the field, and that no image was written.
file(WRITE ${WORK}/bad.json "{\"serialNumber\": \"00000B4C2A17\", \"manufactureDate\": \"2024-03-18\", \"ratedCapacityMahh\": 2000}")
file(REMOVE ${WORK}/bad.bin)
execute_process(COMMAND ${BUILDER} ${WORK}/bad.json RESULT_VARIABLE status ERROR_VARIABLE message)
if(NOT status EQUAL 2)
  message(FATAL_ERROR "expected exit status 2, got ${status}")
endif()
if(NOT message MATCHES "ratedCapacityMahh: unknown field")
  message(FATAL_ERROR "message does not name the field: ${message}")
endif()
if(EXISTS ${WORK}/bad.bin)
  message(FATAL_ERROR "an image was written for a bad description")
endif()
