# Renders one man page as HTML for the Windows packages:
#   cmake -DMANDOC=mandoc -DPAGE=man/dirctl.1 -DOUTPUT=doc/dirctl.1.html -P man-html.cmake
# A reference to another page of man/ (names(1)) links to its HTML beside
# it (names.1.html); one to a page the packages do not carry (ps(1),
# sqlite3(1)) stays plain text.
get_filename_component(dir "${PAGE}" DIRECTORY)
# mandoc takes the first format for a page that exists in the current
# folder, the second for any other: the second marks the link to drop.
execute_process(COMMAND "${MANDOC}" -T html "-O" "man=%N.%S.html;ssodir-no-page:%N"
  "${PAGE}" WORKING_DIRECTORY "${dir}" OUTPUT_VARIABLE html RESULT_VARIABLE result
  ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "mandoc failed on ${PAGE}: ${errors}")
endif()
string(REGEX REPLACE "<a class=\"Xr\" href=\"ssodir-no-page:[^\"]*\">([^<]*)</a>"
  "<span class=\"Xr\">\\1</span>" html "${html}")
file(WRITE "${OUTPUT}" "${html}")
