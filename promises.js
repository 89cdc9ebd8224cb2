'use strict';

const glimmark = require('./index.js');

// The hash text of the image at `path`; rejects with Error('Error getting image hash'), carrying the
// path, when the file cannot be read as an image.
function imageHash(path) {
  return new Promise((resolve, reject) => {
    glimmark.imageHash(path, (error, hash) => {
      if (error) {
        error.path = path;
        reject(error);
      } else {
        resolve(hash);
      }
    });
  });
}

module.exports = {
  imageHash,
  hammingDistance: glimmark.hammingDistance,
};
