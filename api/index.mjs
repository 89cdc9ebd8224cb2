// Node cannot see the names a native module exports, so they are listed here for `import { … }`.
import glimmark from './index.js';

export const { imageHashSync, imageHash, hammingDistance, imagehash, oldHash } = glimmark;
export default glimmark;
