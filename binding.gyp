{
  "variables": {
    "image_libs": "libjpeg libpng libgif libtiff-4 libwebp libwebpdemux"
  },
  "targets": [
    {
      "target_name": "Glimmark",
      "sources": [
        "src/glimmark.cc",
        "src/hash_service.cc",
        "<!@(ls -1 src/engine/*.cc)"
      ],
      "include_dirs": ["src/engine"],
      "cflags!": ["-fno-exceptions", "-Wno-unused-parameter"],
      "cflags_cc!": ["-fno-exceptions", "-fno-rtti", "-std=gnu++17"],
      "cflags": [
        "-isystem", "<(node_root_dir)/include/node",
        "-isystem", "<!(node -p \"require('path').dirname(require.resolve('nan/nan.h'))\")",
        "-Wall",
        "-Wextra",
        "-ffp-contract=off",
        "-fno-fast-math",
        "<!@(pkg-config --cflags <(image_libs))"
      ],
      "cflags_cc": ["-std=c++17", "-fexceptions"],
      "libraries": ["<!@(pkg-config --libs <(image_libs))"]
    }
  ]
}
