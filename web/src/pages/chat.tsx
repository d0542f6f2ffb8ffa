import '../styles/globals.css';
import { ChatApp } from './chat-app';
import { startPage } from './start';

startPage(ChatApp);
