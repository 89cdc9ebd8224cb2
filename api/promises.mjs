import glimmarkPromises from './promises.js';

export const {
  imageHash, imageDetails, imageHashes, hashEach, hashBytesSync, setConcurrency, getConcurrency,
  setMemoryLimit, getMemoryLimit, formats, distance, hammingDistance,
  toHex, fromHex, toBigInt, fromBigInt, toSigned, fromSigned,
} = glimmarkPromises;
export default glimmarkPromises;
