import similar from './similar.js';

export const { HashIndex, groupNearDuplicates } = similar;
export default similar;
