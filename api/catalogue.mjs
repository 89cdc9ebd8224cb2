import catalogue from './catalogue.js';

export const { openCatalogue, Catalogue, SCHEMA_VERSION } = catalogue;
export default catalogue;
