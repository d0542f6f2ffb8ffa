import '../styles/globals.css';
import '../styles/gate.css';
import { LoginApp } from '../login/LoginApp';
import { startPage } from './start';

startPage(LoginApp);
