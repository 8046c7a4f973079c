# cmake -DEMBED=<embed_assets.cmake> -DWORK=<scratch folder> -P embed_assets_test.cmake
# The page embedded for another support site links to that site in its footer, the page of a
# default build is embedded byte for byte, and a module in a subfolder is embedded unchanged
# under its path whatever the site.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/web/app")
set(module [=[export const site = "https://support.quarnell.example/help";
]=])
file(WRITE "${WORK}/web/app/site.js" "${module}")
set(page [=[<footer>Quarnell Network · <a href="https://support.quarnell.example/desk">support.quarnell.example/desk</a> · +1 555 0142</footer>
<p>support.quarnell.example elsewhere; a;b</p>
]=])
file(WRITE "${WORK}/web/index.html" "${page}")

function(embed site out)
  execute_process(COMMAND "${CMAKE_COMMAND}" -DOUTPUT=${WORK}/${out} -DROOT=${WORK}
                          "-DFILES=web/index.html;web/app/site.js" -DSUPPORT_SITE=${site} -P "${EMBED}"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "embedding for ${site} failed: ${rc}")
  endif()
endfunction()

# The generated source spells each byte as '\xNN'; turn a text into that form to look for it.
function(expect_bytes out text present)
  file(READ "${WORK}/${out}" generated)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(FIND "${generated}" "${bytes}" at)
  if(present AND at EQUAL -1)
    message(FATAL_ERROR "${out}: \"${text}\" missing")
  elseif(NOT present AND NOT at EQUAL -1)
    message(FATAL_ERROR "${out}: \"${text}\" still there")
  endif()
endfunction()

embed("https://help.example.org:8443" branded.cpp)
expect_bytes(branded.cpp [=[<a href="https://help.example.org:8443/desk">help.example.org:8443/desk</a>]=] TRUE)
expect_bytes(branded.cpp "support.quarnell.example/desk" FALSE)
expect_bytes(branded.cpp "<p>support.quarnell.example elsewhere; a;b</p>" TRUE)
expect_bytes(branded.cpp "${module}" TRUE)
file(READ "${WORK}/branded.cpp" generated)
string(FIND "${generated}" "{\"web/app/site.js\", std::string_view(" at)
if(at EQUAL -1)
  message(FATAL_ERROR "branded.cpp: no entry for web/app/site.js")
endif()

embed("https://support.quarnell.example" default.cpp)
expect_bytes(default.cpp "${page}" TRUE)
file(REMOVE_RECURSE "${WORK}")
