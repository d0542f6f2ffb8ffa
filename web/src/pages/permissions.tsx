import '../styles/globals.css';
import '../styles/gate.css';
import { PermissionsApp } from '../permissions/PermissionsApp';
import { startPage } from './start';

startPage(() => <PermissionsApp />);
