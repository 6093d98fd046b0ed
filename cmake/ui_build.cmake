# Builds the interface: cmake -DUI_DIR=<ui> -DOUT_DIR=<dist> -DNPM=<npm> -P ui_build.cmake
# Installs ui/node_modules from the lock file when it is missing or stale.
if(NOT EXISTS "${UI_DIR}/node_modules/.package-lock.json"
   OR "${UI_DIR}/package-lock.json" IS_NEWER_THAN "${UI_DIR}/node_modules/.package-lock.json")
  message(STATUS "ui: npm ci")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ui: npm ci failed in ${UI_DIR} (is the npm registry reachable? scripts/setup.sh installs it)")
  endif()
endif()
execute_process(COMMAND "${UI_DIR}/node_modules/.bin/vite" build --logLevel warn --outDir "${OUT_DIR}" --emptyOutDir
  WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ui: the interface build failed")
endif()
