import glimmarkPromises from './promises.js';

export const { imageHash, hammingDistance } = glimmarkPromises;
export default glimmarkPromises;
