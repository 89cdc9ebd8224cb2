{
  "variables": {
    "image_libs": "libjpeg libpng libgif libtiff-4 libwebp libwebpdemux libdeflate",
    "jpeg_idct_skip%": "true"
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
      "-fvisibility=hidden",
      "-ffile-prefix-map=<(module_root_dir)/=",
      "<!@(pkg-config --cflags <(image_libs))"
    ],
    "cflags_cc": ["-std=c++17", "-fexceptions", "-fvisibility-inlines-hidden"],
    "ldflags": [
      "-Wl,--version-script=<(module_root_dir)/src/addon/addon.exports",
      "-Wl,--disable-new-dtags",
      "-Wl,-rpath,'$$ORIGIN/lib'"
    ]
  },
  "targets": [
    {
      "target_name": "glimmark_engine",
      "type": "static_library",
      "sources": ["<!@(find src/engine -name '*.cc' | LC_ALL=C sort)"],
      "cflags": ["-fPIC"],
      "conditions": [
        ["jpeg_idct_skip != 'true'", {"defines": ["GLIMMARK_NO_IDCT_SKIP"]}]
      ]
    },
    {
      "target_name": "Glimmark",
      "dependencies": ["glimmark_engine"],
      "sources": ["src/addon/glimmark.cc", "src/addon/hash_service.cc"],
      "cflags": [
        "-isystem", "<(node_root_dir)/include/node",
        "-isystem", "<!(node -p \"require('path').dirname(require.resolve('nan/nan.h'))\")"
      ],
      "libraries": ["<!@(pkg-config --libs <(image_libs))"]
    },
    {
      "target_name": "GlimmarkApi",
      "dependencies": ["glimmark_engine"],
      "sources": ["src/addon/glimmark_api.cc"],
      "cflags": [
        "-isystem", "<(node_root_dir)/include/node",
        "-isystem", "<!(node -p \"require('path').dirname(require.resolve('nan/nan.h'))\")"
      ],
      "libraries": ["<!@(pkg-config --libs <(image_libs))"]
    }
  ]
}
