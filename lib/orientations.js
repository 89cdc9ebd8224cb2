'use strict';

// The eight ways a picture can be mirrored or turned, by the names the API gives their hashes, and
// the one each EXIF Orientation value (1 to 8) asks for to show the stored picture upright.
const ORIENTATIONS = ['identity', 'flop', 'flip', 'rotate90', 'rotate180', 'rotate270', 'transpose', 'transverse'];
const BY_TAG = [undefined, 'identity', 'flop', 'rotate180', 'flip', 'transpose', 'rotate90', 'transverse', 'rotate270'];

module.exports = { BY_TAG, ORIENTATIONS };
