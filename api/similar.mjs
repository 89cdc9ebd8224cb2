import similar from './similar.js';

export const { HashIndex, groupNearDuplicates, groupWithRepresentatives } = similar;
export default similar;
