# Checks the corpus replay on folders made here: it fails on a missing or empty folder and
# on an entry point's reserved answer, names the input that aborted, and stops there.
#
#   cmake -DREPLAY=<replay_probe executable> -DWORK=<scratch folder> -P replay_check.cmake
if(NOT REPLAY OR NOT WORK)
  message(FATAL_ERROR "usage: cmake -DREPLAY=EXE -DWORK=DIR -P replay_check.cmake")
endif()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/empty/subfolder" "${WORK}/passes" "${WORK}/aborts" "${WORK}/answers")
file(WRITE "${WORK}/passes/a" "")
file(WRITE "${WORK}/passes/b" "anything")
file(WRITE "${WORK}/aborts/1-fine" "fine")
file(WRITE "${WORK}/aborts/2-bad" "abort")
file(WRITE "${WORK}/aborts/3-never" "answer 7")  # after the abort: never reached
file(WRITE "${WORK}/answers/x" "answer 7")

# replay(FOLDER SUCCEEDS STDERR_REGEX [STDERR_MUST_NOT_MATCH]): one run of the replay on
# WORK/FOLDER, an error for each expectation it misses.
function(replay folder succeeds pattern)
  execute_process(COMMAND "${REPLAY}" "${WORK}/${folder}" RESULT_VARIABLE status ERROR_VARIABLE err
                  OUTPUT_QUIET TIMEOUT 30)
  set(ok TRUE)
  if(succeeds AND NOT status STREQUAL "0")
    set(ok FALSE)
  elseif(NOT succeeds AND status STREQUAL "0")
    set(ok FALSE)
  endif()
  if(NOT err MATCHES "${pattern}")
    set(ok FALSE)
  endif()
  if(ARGC GREATER 3 AND err MATCHES "${ARGV3}")
    set(ok FALSE)
  endif()
  if(NOT ok)
    message(SEND_ERROR "${folder}: status ${status}, stderr:\n${err}")
  endif()
endfunction()

replay(missing FALSE "no corpus folder .*missing")
replay(empty FALSE "no input in .*empty")  # a subfolder is no input
replay(passes TRUE "a \\(0 bytes\\).*b \\(8 bytes\\)")
replay(aborts FALSE "replay: 2-bad \\(5 bytes\\)\n*$" "3-never")
replay(answers FALSE "answers/x: the entry point answered 7")
