{
  "variables": {
    # The pkg-config modules of the image libraries, from the one list of them.
    "image_libs": "<!(node install/libraries.js --pkg-config)",
    # The engine library's file name carries the package's version, so that two copies of the
    # package in one process (nested dependencies of different versions) each load their own.
    "engine_version": "<!(node -p \"require('./package.json').version\")",
    "jpeg_idct_skip%": "true",
    # `npm run prebuild` sets this: its add-ons live in prebuilds/<platform>-<arch>/abi<N>/, one
    # folder below the engine and the lib/ that all of a platform's ABIs share.
    "prebuilt_layout%": "false"
  },
  "target_defaults": {
    "include_dirs": ["src/engine"],
    "cflags!": ["-fno-exceptions", "-Wno-unused-parameter"],
    "cflags_cc!": ["-fno-exceptions", "-fno-rtti", "-std=gnu++17"],
    "cflags": [
      "-Wall",
      "-Wextra",
      "-ffp-contract=off",
      "-fno-fast-math",
      "-ffile-prefix-map=<(module_root_dir)/=",
      "<!@(pkg-config --cflags <(image_libs))"
    ],
    "cflags_cc": ["-std=c++17", "-fexceptions", "-fvisibility-inlines-hidden"],
    # DT_RPATH, which the dynamic loader also searches for the libraries' own dependencies.
    "ldflags": ["-Wl,--disable-new-dtags"]
  },
  "targets": [
    {
      # The engine, once per process: both add-ons load this one library (found beside them,
      # through the run path $ORIGIN/ that gyp gives what links a shared library, or one folder
      # up in a prebuilt binary), so that its
      # process-wide state, the large buffers the threads keep and the bound on them, is one.
      # It exports its own namespace alone (engine.exports) and binds its references to its own
      # definitions (-Bsymbolic), so that nothing else in the process can stand in for them.
      "target_name": "glimmark_engine",
      "type": "shared_library",
      "product_prefix": "lib",
      "product_extension": "so.<(engine_version)",
      "sources": ["<!@(find src/engine -name '*.cc' | LC_ALL=C sort)"],
      "cflags": ["-fPIC", "-fno-semantic-interposition"],
      "ldflags": [
        "-Wl,--version-script=<(module_root_dir)/src/engine/engine.exports",
        "-Wl,-Bsymbolic",
        # lib/ beside the engine holds the image libraries of a prebuilt binary.
        "-Wl,-rpath,'$$ORIGIN/lib'",
        "-Wl,-z,defs"
      ],
      "libraries": ["<!@(pkg-config --libs <(image_libs))"],
      "conditions": [
        ["jpeg_idct_skip != 'true'", {"defines": ["GLIMMARK_NO_IDCT_SKIP"]}]
      ]
    },
    {
      "target_name": "Glimmark",
      "dependencies": ["glimmark_engine"],
      "sources": ["src/addon/glimmark.cc", "src/addon/hash_service.cc"],
      "cflags": [
        "-fvisibility=hidden",
        "-isystem", "<(node_root_dir)/include/node",
        "-isystem", "<!(node -p \"require('path').dirname(require.resolve('nan/nan.h'))\")"
      ],
      "ldflags": ["-Wl,--version-script=<(module_root_dir)/src/addon/addon.exports"],
      "conditions": [
        # A prebuilt add-on, in abi<N>/, finds the engine one folder up and lib/ beside it.
        ["prebuilt_layout == 'true'", {"ldflags": ["-Wl,-rpath,'$$ORIGIN/../lib'", "-Wl,-rpath,'$$ORIGIN/..'"]},
          {"ldflags": ["-Wl,-rpath,'$$ORIGIN/lib'"]}]
      ]
    },
    {
      "target_name": "GlimmarkApi",
      "dependencies": ["glimmark_engine"],
      "sources": ["src/addon/glimmark_api.cc"],
      "cflags": [
        "-fvisibility=hidden",
        "-isystem", "<(node_root_dir)/include/node",
        "-isystem", "<!(node -p \"require('path').dirname(require.resolve('nan/nan.h'))\")"
      ],
      "ldflags": ["-Wl,--version-script=<(module_root_dir)/src/addon/addon.exports"],
      "conditions": [
        # A prebuilt add-on, in abi<N>/, finds the engine one folder up and lib/ beside it.
        ["prebuilt_layout == 'true'", {"ldflags": ["-Wl,-rpath,'$$ORIGIN/../lib'", "-Wl,-rpath,'$$ORIGIN/..'"]},
          {"ldflags": ["-Wl,-rpath,'$$ORIGIN/lib'"]}]
      ]
    }
  ]
}
