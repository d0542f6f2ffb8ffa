// The persisted stores shared by the pages.
export * from './auth-store';
export * from './settings-store';
