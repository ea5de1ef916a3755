// Written by the build from the bundled packages' own files (scripts/licence-notices.mjs).
declare module 'virtual:licence-notices' {
  export interface LicenceNotice {
    name: string;
    version: string;
    license: string | null;
    texts: { file: string; text: string }[];
  }
  const notices: LicenceNotice[];
  export default notices;
}
